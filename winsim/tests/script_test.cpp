#include "script.h"

#include <gtest/gtest.h>

namespace winsim {
namespace {

Step parse_one(const std::string &line) {
    ParseError error;
    std::optional<Step> step = parse_line(7, line, &error);
    EXPECT_TRUE(step.has_value()) << line << ": " << error.reason;
    return step.value_or(Step{});
}

std::string error_of(const std::string &line) {
    ParseError error;
    std::optional<Step> step = parse_line(7, line, &error);
    EXPECT_FALSE(step.has_value()) << line;
    EXPECT_EQ(error.line, 7) << line;
    return error.reason;
}

TEST(ScriptParse, BlankAndCommentLinesAreSkippedAndLinesKeepTheirNumbers) {
    Script script = parse_script("# a scenario\n\n   \t\nload brevicom   # the driver\r\nsleep 5\n");
    ASSERT_TRUE(script.errors.empty());
    ASSERT_EQ(script.steps.size(), 2u);
    EXPECT_EQ(script.steps[0].line, 4);
    EXPECT_EQ(script.steps[0].op, Op::Load);
    EXPECT_EQ(script.steps[0].source, "load brevicom");
    EXPECT_EQ(script.steps[1].line, 5);
    EXPECT_EQ(script.steps[1].count, 5u);
}

TEST(ScriptParse, WriteTakesTheRestOfTheLineAndKeepsInnerBlanksAndHashes) {
    Step step = parse_one("write  AT+CGMI  x#y   # comment");
    EXPECT_EQ(step.op, Op::Write);
    EXPECT_EQ(std::string(step.bytes.begin(), step.bytes.end()), "AT+CGMI  x#y");
    EXPECT_TRUE(parse_one("write").bytes.empty());
    EXPECT_EQ(parse_one("writehex 00ff7E").bytes, (std::vector<uint8_t>{0x00, 0xFF, 0x7E}));
}

TEST(ScriptParse, OverlappedRequestsEndInAnAmpersandAndWaitFinishesThem) {
    Step read = parse_one("read 16 &");
    EXPECT_TRUE(read.overlapped);
    EXPECT_EQ(read.count, 16u);
    EXPECT_EQ(read.source, "read 16 &");
    Step write = parse_one("write AT &");
    EXPECT_TRUE(write.overlapped);
    EXPECT_EQ(std::string(write.bytes.begin(), write.bytes.end()), "AT");
    EXPECT_EQ(std::string(parse_one("write a&").bytes.size(), 'x'), "xx") << "only a word '&' marks it";
    EXPECT_TRUE(parse_one("ioctl WAIT_ON_MASK out=4 &").overlapped);
    EXPECT_FALSE(parse_one("wait").ms.has_value());
    EXPECT_EQ(parse_one("wait 500").ms, std::optional<uint32_t>(500));
    EXPECT_NE(error_of("read 4 100 &").find("wait MS"), std::string::npos);
    EXPECT_NE(error_of("ioctl WAIT_ON_MASK ms=5 &").find("wait MS"), std::string::npos);
    EXPECT_NE(error_of("wait soon").find("MS must be"), std::string::npos);
}

TEST(ScriptParse, PlugDefaultsAndOptions) {
    Step plain = parse_one("plug a cdc");
    EXPECT_EQ(plain.device, "a");
    EXPECT_EQ(plain.kind, "cdc");
    EXPECT_EQ(plain.port, std::optional<std::string>("COM7"));
    EXPECT_EQ(plain.class_name, "Ports");
    EXPECT_FALSE(plain.vendor_id.has_value());
    EXPECT_TRUE(plain.values.empty());

    Step full = parse_one("plug h vendor port=COM12 class=Modem vid=2E7C pid=0x0a01 RxFifoSize=4 "
                          "Mask=0xFFFFFFFF Name=abc Quoted=\"12\"");
    EXPECT_EQ(full.port, std::optional<std::string>("COM12"));
    EXPECT_EQ(full.class_name, "Modem");
    EXPECT_EQ(full.vendor_id, std::optional<uint16_t>(0x2E7C));
    EXPECT_EQ(full.product_id, std::optional<uint16_t>(0x0A01));
    ASSERT_EQ(full.values.size(), 4u);
    EXPECT_TRUE(full.values[0].is_number);
    EXPECT_EQ(full.values[0].number, 4u);
    EXPECT_EQ(full.values[1].number, 0xFFFFFFFFu);
    EXPECT_FALSE(full.values[2].is_number);
    EXPECT_EQ(full.values[2].text, "abc");
    EXPECT_FALSE(full.values[3].is_number) << "a quoted value stays a string";
    EXPECT_EQ(full.values[3].text, "12");

    EXPECT_FALSE(parse_one("plug a cdc port=").port.has_value()) << "an empty port writes no PortName";
    EXPECT_EQ(parse_one("plug a vendor fault=control-stall").plug_fault, "control-stall");
    Step big = parse_one("plug a cdc Big=4294967296");
    EXPECT_FALSE(big.values[0].is_number) << "a number past 32 bits is kept as text";
}

TEST(ScriptParse, ReadIoctlPnpPowerAndDeviceLines) {
    Step read = parse_one("read 16 250");
    EXPECT_EQ(read.count, 16u);
    EXPECT_EQ(read.ms, std::optional<uint32_t>(250));
    EXPECT_FALSE(parse_one("read 4").ms.has_value());

    Step ioctl = parse_one("ioctl SET_TIMEOUTS in=0100000000000000 out=4 ms=30");
    EXPECT_EQ(ioctl.code, 0x001B001Cu);
    EXPECT_EQ(ioctl.bytes.size(), 8u);
    EXPECT_EQ(ioctl.count, 4u);
    EXPECT_EQ(ioctl.ms, std::optional<uint32_t>(30));
    EXPECT_EQ(parse_one("ioctl IOCTL_SERIAL_GET_BAUD_RATE out=4").code, 0x001B0050u);
    EXPECT_EQ(parse_one("ioctl 0x001B0053").code, 0x001B0053u) << "raw codes reach odd transfer methods";

    EXPECT_EQ(parse_one("pnp a query-capabilities").minor, PnpMinor::QueryCapabilities);
    EXPECT_EQ(parse_one("pnp a surprise-removal").minor, PnpMinor::SurpriseRemoval);
    Step d3 = parse_one("power a D3");
    EXPECT_EQ(d3.power_state, 3);
    EXPECT_FALSE(d3.system_state);
    Step s4 = parse_one("power a S4");
    EXPECT_EQ(s4.power_state, 4);
    EXPECT_TRUE(s4.system_state);
    EXPECT_EQ(parse_one("system S3").power_state, 3);

    EXPECT_EQ(parse_one("device a send 4F4B").bytes, (std::vector<uint8_t>{'O', 'K'}));
    EXPECT_EQ(parse_one("device a received").op, Op::DeviceReceived);
    EXPECT_TRUE(parse_one("device a controls class").class_requests_only);
    EXPECT_EQ(parse_one("device a fault hang-in").name, "hang-in");
    EXPECT_EQ(parse_one("trace string").trace, TraceMode::String);
    EXPECT_EQ(parse_one("interfaces a").device, "a");

    Step query = parse_one("queryinfo standard 23");
    EXPECT_EQ(query.op, Op::QueryInfo);
    EXPECT_EQ(query.code, 5u);
    EXPECT_EQ(query.count, 23u);
    EXPECT_EQ(parse_one("setinfo eof 0000000000000000").bytes.size(), 8u);
    EXPECT_EQ(parse_one("setinfo 4").code, 4u);
}

// Every malformed line is refused with a reason that names what is wrong.
TEST(ScriptParse, MalformedLinesAreRefusedWithAReason) {
    struct Case {
        const char *line;
        const char *reason_part;
    };
    const Case cases[] = {
        {"opne COM7", "unknown operation 'opne'"},
        {"load vcom", "unknown driver 'vcom'"},
        {"load", "load brevicom"},
        {"trace maybe", "trace takes on"},
        {"plug a", "plug DEV DEVICE"},
        {"plug a cdc port=COM1 port=COM2", "'port' is given twice"},
        {"plug a cdc vid=12345", "vid must be a 16-bit"},
        {"plug a cdc =x", "KEY=VALUE"},
        {"plug a cdc loose", "KEY=VALUE"},
        {"plug a cdc fault=melt", "unknown fault 'melt'"},
        {"open", "open NAME"},
        {"close now", "close takes no arguments"},
        {"writehex 0", "hexadecimal"},
        {"writehex zz", "hexadecimal"},
        {"read", "read N"},
        {"read -1", "N must be a decimal"},
        {"read 99999999999", "N must be a decimal"},
        {"read 4 soon", "MS must be a decimal"},
        {"read 1 2 3", "read N [MS]"},
        {"ioctl", "ioctl NAME"},
        {"ioctl GET_NOTHING", "unknown serial control code"},
        {"ioctl GET_BAUD_RATE out=4 out=4", "once each"},
        {"ioctl SET_TIMEOUTS in=123", "hexadecimal"},
        {"ioctl GET_BAUD_RATE out=99999999", "out= must be"},
        {"pnp a eject", "unknown Plug and Play request 'eject'"},
        {"power a D4", "D0-D3 or S0-S5"},
        {"power a", "power DEV"},
        {"system D0", "S0-S5"},
        {"unplug", "unplug DEV"},
        {"device a", "device DEV send"},
        {"device a send", "device DEV send HEX"},
        {"device a send 4", "hexadecimal"},
        {"device a fault melt", "unknown fault 'melt'"},
        {"device a controls all", "only 'class'"},
        {"device a dance", "unknown device action"},
        {"sleep", "sleep MS"},
        {"sleep 1.5", "MS must be"},
        {"link", "link NAME"},
        {"interfaces", "interfaces DEV"},
        {"queryinfo standard", "queryinfo CLASS N"},
        {"queryinfo sizes 24", "unknown file-information class"},
        {"setinfo 0", "unknown file-information class"},
    };
    for (const Case &c : cases) {
        std::string reason = error_of(c.line);
        EXPECT_NE(reason.find(c.reason_part), std::string::npos)
            << "line '" << c.line << "' gave '" << reason << "'";
    }
}

TEST(ScriptParse, EveryErrorOfAScriptIsReportedWithItsLineAndNothingRunsFromIt) {
    Script script = parse_script("load brevicom\nplug\nopen COM7\nread x\n");
    ASSERT_EQ(script.errors.size(), 2u);
    EXPECT_EQ(script.errors[0].line, 2);
    EXPECT_EQ(script.errors[0].source, "plug");
    EXPECT_EQ(script.errors[1].line, 4);
    EXPECT_EQ(script.errors[1].source, "read x");
}

TEST(ScriptParse, HostileBytesNeverBreakTheParser) {
    std::string nul_line = std::string("open CO") + '\0' + "M7\n";
    Script script = parse_script(nul_line + "write \xff\xfe\n" + std::string(100000, 'x'));
    ASSERT_EQ(script.errors.size(), 2u);
    EXPECT_EQ(script.errors[0].line, 1);
    EXPECT_EQ(script.errors[1].line, 3);
    ASSERT_EQ(script.steps.size(), 1u);
    EXPECT_EQ(script.steps[0].bytes, (std::vector<uint8_t>{0xFF, 0xFE}));
    EXPECT_TRUE(parse_script("").steps.empty());
    EXPECT_TRUE(parse_script("").errors.empty());
}

TEST(ScriptParse, HexBytes) {
    EXPECT_EQ(parse_hex_bytes(""), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}));
    EXPECT_EQ(parse_hex_bytes("aBc0"), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0xAB, 0xC0}));
    EXPECT_FALSE(parse_hex_bytes("abc").has_value());
    EXPECT_FALSE(parse_hex_bytes("0g").has_value());
    EXPECT_FALSE(parse_hex_bytes("0x00").has_value());
}

} // namespace
} // namespace winsim
