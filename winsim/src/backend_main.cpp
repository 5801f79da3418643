// The tool with one driver linked in; WINSIM_DRIVER names it. Each driver image defines its own
// DriverEntry, so each gets an executable of its own and `winsim` picks the one a script loads.
#include "command_line.h"
#include "scenario_runner.h"
#include "script.h"

#include "winkernel/harness.h"

#include "kernel_api.h"

#include <cstdio>
#include <cstdlib>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

int main(int argc, char **argv) {
    winsim::CommandLine command;
    std::string error;
    if (!winsim::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &command, &error)) {
        std::fprintf(stderr, "winsim: %s\n%s", error.c_str(), winsim::usage_text());
        return winsim::kExitParseError;
    }
    std::string text;
    if (!winsim::read_script_text(command, &text, &error)) {
        std::fprintf(stderr, "winsim: %s\n", error.c_str());
        return winsim::kExitParseError;
    }
    winsim::Script script = winsim::parse_script(text);
    winsim::RunOptions options;
    options.watchdog_ms = command.watchdog_ms;
    std::vector<winsim::DriverImage> drivers = {{WINSIM_DRIVER, DriverEntry}};
    int status = winsim::run_script(script, drivers, options, stdout);
    // Everything the script built is taken down by now; leave without running the stand-ins'
    // static destructors, which may wait for their service threads.
    std::fflush(stdout);
    std::fflush(stderr);
    wk::remove_host_dirs();
    std::_Exit(status);
}
