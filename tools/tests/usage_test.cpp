// The tools' command lines as people meet them: --help prints the usage and succeeds, and each wrong argument
// is named in the error with exit status 2.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tool_test::Ran;
using tool_test::run;

TEST(ToolUsage, HelpGoesToStandardOutputAndSucceeds) {
    for (const char *tool : {STATION_BIN, RECORD_READER_BIN, HANDSET_SIM_BIN, WINSIM_BIN}) {
        SCOPED_TRACE(tool);
        Ran r = run(std::string(tool) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(ToolUsage, EachUsageErrorNamesTheArgument) {
    struct Case {
        const char *tool;
        const char *args;
        const char *message; // the first line on standard error
    };
    const Case cases[] = {
        {STATION_BIN, "--pty x --timeout", "station: --timeout needs milliseconds (0 to 3600000)"},
        {STATION_BIN, "--pty x --listen soon",
         "station: --listen takes milliseconds (0 to 3600000), not 'soon'"},
        {STATION_BIN, "--pty x --main 100", "station: --main takes a hexadecimal byte (00 to FF), not '100'"},
        {STATION_BIN, "--pty x --verbose", "station: unknown option '--verbose'"},
        {STATION_BIN, "--pty x 0D 1G", "station: '1G' is not a sub cmd (a hexadecimal byte, 00 to FF)"},
        {STATION_BIN, "0D", "station: give either --port PATH or --pty LINK"},
        {RECORD_READER_BIN, "", "record-reader: no FILE given"},
        {RECORD_READER_BIN, "a --support", "record-reader: --support needs a PROPERTIES_FILE"},
        {RECORD_READER_BIN, "a b", "record-reader: one FILE only ('a' and 'b' given)"},
        {RECORD_READER_BIN, "a --img", "record-reader: unknown option '--img'"},
        {HANDSET_SIM_BIN, "--only 0A,1G",
         "handset-sim: --only: '1G' is not a sub cmd (hexadecimal 00 to FF, "
         "separated by commas)"},
        {HANDSET_SIM_BIN, "--only 0A,,17",
         "handset-sim: --only: '' is not a sub cmd (hexadecimal 00 to FF, "
         "separated by commas)"},
        {HANDSET_SIM_BIN, "--only 1D", "handset-sim: --only: 0x1D is not a command of the table"},
        {HANDSET_SIM_BIN, "--root", "handset-sim: --root needs a DIR"},
        {HANDSET_SIM_BIN, "--describe no-such",
         "handset-sim: --describe: no scenario \"no-such\" (see --list)"},
        {HANDSET_SIM_BIN, "all-pass all-fail",
         "handset-sim: one SCENARIO only ('all-pass' and 'all-fail' given)"},
        {HANDSET_SIM_BIN, "--quiet", "handset-sim: unknown option '--quiet'"},
        {HANDSET_SIM_BIN, "no-such", "handset-sim: no scenario \"no-such\" (see --list)"},
        {WINSIM_BIN, "--watchdog", "winsim: --watchdog needs a number of milliseconds"},
        {WINSIM_BIN, "a.ws b.ws", "winsim: only one script at a time ('a.ws' and 'b.ws' given)"},
        {WINSIM_BIN, "--trace", "winsim: unknown option --trace"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        Ran r = run(std::string(c.tool) + " " + c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
