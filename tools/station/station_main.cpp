// station: the test station. Its main use runs handsets through a test plan (`station run`) and keeps what
// the line needs of each run; the probe of old pokes one agent frame by frame.
//
//   station run --port /dev/ttyUSB[0-3] --plan line3.json
//   station plan line3.json
//   station history --serial 0123456789ABCDEFGHIJ
//   station report --since 2027-01-04
//   station import results/*.json
//   station [probe] --port /dev/ttyUSB0 0x0D 0x01
#include "history_command.h"
#include "probe_command.h"
#include "run_command.h"

#include <cstdio>
#include <string>

namespace {

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: station run --port PORT [--port PORT ...] [--plan FILE] [--answers FILE | --assume "
                 "pass|fail] ...\n"
                 "       station plan FILE\n"
#ifdef STATION_HAS_HISTORY
                 "       station history --serial S [--db FILE]\n"
                 "       station report [--since DATE] [--db FILE]\n"
                 "       station import FILE.json ... [--db FILE]\n"
#endif
                 "       station [probe] (--port PATH | --pty LINK) [options] [SUBCMD ...]\n"
                 "Each command takes --help.\n");
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "run")
        return station::run_main(argc, argv);
    if (command == "plan")
        return station::plan_main(argc, argv);
    if (command == "history" || command == "report" || command == "import") {
#ifdef STATION_HAS_HISTORY
        return command == "history"  ? station::history_main(argc, argv)
               : command == "report" ? station::report_main(argc, argv)
                                     : station::import_main(argc, argv);
#else
        std::fprintf(stderr,
                     "station %s: this build keeps no history; the Linux build does (copy the JSON "
                     "results there and add them with station import)\n",
                     command.c_str());
        return 2;
#endif
    }
    if (command == "probe") {
        // The probe reads its options from argv[1] on.
        argv[1] = argv[0];
        return probe_main(argc - 1, argv + 1);
    }
    if (command == "help") {
        usage(stdout);
        return 0;
    }
    if (command == "-h" || command == "--help") {
        usage(stdout);
        std::printf("\n");
    }
    return probe_main(argc, argv);
}
