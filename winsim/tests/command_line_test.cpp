#include "command_line.h"

#include <gtest/gtest.h>

namespace winsim {
namespace {

TEST(CommandLine, ScriptDevicesAndWatchdog) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(parse_command_line({"--watchdog", "500", "a.ws"}, &line, &error)) << error;
    EXPECT_EQ(line.script_path, "a.ws");
    EXPECT_EQ(line.watchdog_ms, 500u);

    CommandLine devices;
    ASSERT_TRUE(parse_command_line({"--devices"}, &devices, &error));
    EXPECT_TRUE(devices.list_devices);

    CommandLine stdin_line;
    ASSERT_TRUE(parse_command_line({"-"}, &stdin_line, &error));
    EXPECT_EQ(stdin_line.script_path, "-");
}

TEST(CommandLine, NonsenseIsRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"--watchdog"}, {"--watchdog", "0"}, {"--watchdog", "5s"}, {"--frobnicate"}, {"a.ws", "b.ws"}};
    for (const auto &args : bad) {
        CommandLine line;
        std::string error;
        EXPECT_FALSE(parse_command_line(args, &line, &error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace winsim
