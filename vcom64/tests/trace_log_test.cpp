// The trace setting, the line format, the length limit and silence above passive level.
#include "brevicom_fixture.h"
#include "vcomlog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace vcomtest {
namespace {

constexpr char kBanner[] = "[Velmora] USB Diag driver ---> built on Aug 21 2012 at 12:49:04\n";
constexpr char kUnload[] = "[Velmora] USB Serial Unload !\n";

class TraceLog : public BrevicomTest {};

struct SettingCase {
    const char *name;
    ULONG type;
    std::vector<UCHAR> data;
    bool traced;
};

class TraceSetting : public BrevicomTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(TraceSetting, OnlyANonZeroFourByteNumberSwitchesTracingOn) {
    const SettingCase &c = GetParam();
    if (c.type != REG_NONE)
        SetTraceValue(c.type, c.data.data(), c.data.size());
    Load();
    EXPECT_EQ(VcomDriver.TraceEnabled, c.traced ? 1 : 0);
    Unload();
    std::string text = TraceText();
    EXPECT_EQ(text.find(kBanner) != std::string::npos, c.traced) << text;
    EXPECT_EQ(text.find(kUnload) != std::string::npos, c.traced) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, TraceSetting,
    ::testing::Values(SettingCase{"dword_one", REG_DWORD, {1, 0, 0, 0}, true},
                      SettingCase{"dword_large", REG_DWORD, {0, 0, 0, 0x80}, true},
                      SettingCase{"dword_zero", REG_DWORD, {0, 0, 0, 0}, false},
                      SettingCase{"string_one", REG_SZ, {'1', 0, 0, 0}, false},
                      SettingCase{"binary_four_bytes", REG_BINARY, {1, 0, 0, 0}, false},
                      SettingCase{"dword_two_bytes", REG_DWORD, {1, 0}, false},
                      SettingCase{"dword_eight_bytes", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
                      SettingCase{"qword_one", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
                      SettingCase{"missing", REG_NONE, {}, false}),
    [](const ::testing::TestParamInfo<SettingCase> &info) { return std::string(info.param.name); });

TEST_F(TraceLog, BannerLineCarriesALocalTimeStampAndOneSpace) {
    EnableTrace();
    std::time_t before = std::time(nullptr);
    Load();
    std::time_t after = std::time(nullptr);

    std::string text = TraceText();
    // "[YYYY-MM-DD HH:MM:SS] " then the message.
    std::tm stamp{};
    char open = 0, close = 0, space = 0;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%c%4d-%2d-%2d %2d:%2d:%2d%c%c%n", &open, &stamp.tm_year,
                          &stamp.tm_mon, &stamp.tm_mday, &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec, &close,
                          &space, &consumed),
              9)
        << text;
    EXPECT_EQ(open, '[');
    EXPECT_EQ(close, ']');
    EXPECT_EQ(space, ' ');
    EXPECT_EQ(consumed, 22); // fixed-width stamp: every field zero-padded
    EXPECT_EQ(text.substr(consumed, sizeof(kBanner) - 1), kBanner);

    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    stamp.tm_isdst = -1;
    std::time_t logged = std::mktime(&stamp); // read back as local time
    EXPECT_GE(logged, before - 2);
    EXPECT_LE(logged, after + 2);
}

TEST_F(TraceLog, MessagesAreAppendedInOrderAcrossLoads) {
    EnableTrace();
    Load();
    Unload();
    Load();
    std::string text = TraceText();
    size_t first = text.find(kBanner);
    size_t unload = text.find(kUnload);
    size_t second = text.rfind(kBanner);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, unload);
    EXPECT_LT(unload, second);
}

TEST_F(TraceLog, OverLongMessageIsDroppedWholeAndTheNextOneWritten) {
    EnableTrace();
    Load();
    std::string exact(1022, 'a');
    exact += '\n'; // 1023 characters: the longest message that is written
    std::string over(1100, 'b');
    std::string longer(1023, 'c');
    longer += '\n'; // 1024 characters

    VCOMLOG_Print("%s", exact.c_str());
    VCOMLOG_Print("%s", over.c_str());
    VCOMLOG_Print("%s", longer.c_str());
    VCOMLOG_Print("<%s> short %d\n", "COM7", 7);

    std::string text = TraceText();
    EXPECT_NE(text.find("] " + exact), std::string::npos);
    EXPECT_EQ(text.find(std::string(64, 'b')), std::string::npos);
    EXPECT_EQ(text.find(std::string(64, 'c')), std::string::npos);
    EXPECT_NE(text.find("] <COM7> short 7\n"), std::string::npos) << text;
}

TEST_F(TraceLog, NothingIsWrittenAbovePassiveLevel) {
    EnableTrace();
    Load();
    std::string before = TraceText();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    VCOMLOG_Print("<%s> from a completion routine\n", "COM7");
    KeLowerIrql(old);
    EXPECT_EQ(TraceText(), before);
    VCOMLOG_Print("<%s> back at passive level\n", "COM7");
    EXPECT_NE(TraceText().find("<COM7> back at passive level\n"), std::string::npos);
}

TEST(TraceFormat, BoundedFormatterCutsAndAlwaysTerminates) {
    char buffer[4];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(VCOMLOG_Format(buffer, sizeof(buffer), "%s", "abc"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(VCOMLOG_Format(buffer, sizeof(buffer), "%d", 123456), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(VCOMLOG_Format(buffer, 0, "%d", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VCOMLOG_Format(buffer, 0x80000000ull, "%d", 1), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace vcomtest
