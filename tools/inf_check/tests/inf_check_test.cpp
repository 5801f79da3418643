#include "inf_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using inf_check::check_inf;
using inf_check::driver_profile;
using inf_check::parse_inf;

std::string read_text(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines)
        out += line + "\n";
    return out;
}

std::vector<std::string> broken_rules(const std::string &driver, const std::string &text) {
    const auto profile = driver_profile(driver);
    EXPECT_TRUE(profile.has_value());
    return check_inf(parse_inf(text), *profile);
}

// The file with `from` replaced by `to` (which must be there).
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The file without one section (header and lines up to the next section).
std::string without_section(const std::string &text, const std::string &name) {
    const size_t begin = text.find("[" + name + "]");
    EXPECT_NE(begin, std::string::npos) << name;
    if (begin == std::string::npos)
        return text;
    const size_t end = text.find("\n[", begin + 1);
    return text.substr(0, begin) + (end == std::string::npos ? "" : text.substr(end + 1));
}

TEST(InfCheck, TheShippedFilesKeepEveryRule) {
    EXPECT_EQ(joined(broken_rules("brevicom", read_text(BREVICOM_INF))), "");
    EXPECT_EQ(joined(broken_rules("tallicom", read_text(TALLICOM_INF))), "");
}

struct BrokenCopy {
    const char *what;
    const char *driver;
    std::string text;
    const char *expected; // part of one of the reported sentences
};

TEST(InfCheck, EachBrokenCopyIsRefusedWithItsReason) {
    const std::string brevicom = read_text(BREVICOM_INF);
    const std::string tallicom = read_text(TALLICOM_INF);
    const BrokenCopy cases[] = {
        {"missing service section", "brevicom", without_section(brevicom, "Brevicom_Service"),
         "names section [Brevicom_Service], which is missing"},
        {"missing framework section", "tallicom", without_section(tallicom, "Tallicom_Wdf"),
         "names section [Tallicom_Wdf], which is missing"},
        {"missing services of the install", "tallicom",
         without_section(tallicom, "Tallicom_Install.NTx86.Services"),
         "nothing installs the driver's service"},
        {"missing Strings", "brevicom", without_section(brevicom, "Strings"), "names section [Strings]"},
        {"undefined token", "brevicom", replaced(brevicom, "%Brevicom.Desc%=", "%Brevicom.Dsc%="),
         "%Brevicom.Dsc% is not defined in [Strings]"},
        {"undefined token in tallicom", "tallicom",
         replaced(tallicom, "DisplayName=%Tallicom.Desc%", "DisplayName=%Tallicom.Name%"),
         "%Tallicom.Name% is not defined in [Strings]"},
        {"unclosed token", "tallicom", replaced(tallicom, "%Fixture.Serial%=", "%Fixture.Serial="),
         "without its closing"},
        {"hardware id no driver accepts", "tallicom", replaced(tallicom, "PID_0A02", "PID_0A03"),
         "USB\\VID_2E7C&PID_0A03 is a device tallicom does not accept"},
        {"accepted device left out", "tallicom", replaced(tallicom, "PID_0A02", "PID_0A01"),
         "USB\\VID_2E7C&PID_0A02, which tallicom accepts, is not listed"},
        {"brevicom on a device of another maker", "brevicom", replaced(brevicom, "VID_3D5A", "VID_3D5B"),
         "does not accept"},
        {"not a USB id", "brevicom", replaced(brevicom, "USB\\VID_3D5A&PID_0101", "USB\\VID_3D5A"),
         "is no USB device id"},
        {"unknown directive", "brevicom",
         replaced(brevicom, "CopyFiles=Brevicom_Files", "CopyFile=Brevicom_Files"),
         "unknown directive CopyFile"},
        {"section nobody uses", "brevicom", brevicom + "\n[Orphan_AddReg]\nHKR,,Foo,0x00010001,1\n",
         "[Orphan_AddReg] (line"},
        {"wrong platform", "tallicom",
         replaced(tallicom, "%Manufacturer%=Tallicom,NTx86", "%Manufacturer%=Tallicom,NTamd64"),
         "has no models for NTx86"},
        {"framework version", "tallicom",
         replaced(tallicom, "KmdfLibraryVersion=1.9", "KmdfLibraryVersion=1.11"),
         "framework version 1.11, while the driver binds to 1.9"},
        {"setting default", "tallicom",
         replaced(tallicom, "RxFifoSize,0x00010003,128", "RxFifoSize,0x00010003,64"),
         "RxFifoSize is not written with its default 128"},
        {"setting as text", "tallicom",
         replaced(tallicom, "UseContinuousRead,0x00010003,0", "UseContinuousRead,,\"0\""),
         "UseContinuousRead is not written as a 32-bit number"},
        {"setting left out", "brevicom",
         replaced(brevicom, "HKR,,TraceFile,0x00010003,0", "HKR,,Trace,0x00010003,0"),
         "TraceFile is not written into the driver's service key"},
        {"another image", "brevicom",
         replaced(brevicom, "ServiceBinary=%12%\\brevicom.sys", "ServiceBinary=%12%\\usbser.sys"),
         "not brevicom.sys"},
        {"file on no disk", "brevicom", replaced(brevicom, "brevicom.sys=1", "brevicom.sys=2"),
         "lies on no disk"},
        {"other setup class", "brevicom", replaced(brevicom, "Class=Ports", "Class=System"),
         "the Ports class"},
        {"registry root", "brevicom", replaced(brevicom, "HKR,,TraceFile", "HKX,,TraceFile"),
         "starts with a root key"},
    };
    for (const BrokenCopy &c : cases) {
        const std::string reported = joined(broken_rules(c.driver, c.text));
        EXPECT_NE(reported.find(c.expected), std::string::npos) << c.what << ":\n" << reported;
    }
}

TEST(InfCheck, ParsingKeepsQuotedCommasAndDropsComments) {
    const auto inf =
        parse_inf("; heading\n[A]\r\nkey = \"x, y\" , z ; note\nHKR,,V,,\"a;b\"\n[B]\nlong=one,\\\n two\n");
    ASSERT_EQ(inf.sections.size(), 2u);
    ASSERT_EQ(inf.sections[0].lines.size(), 2u);
    EXPECT_EQ(inf.sections[0].lines[0].key, "key");
    EXPECT_EQ(inf.sections[0].lines[0].values, (std::vector<std::string>{"x, y", "z"}));
    EXPECT_EQ(inf.sections[0].lines[1].values, (std::vector<std::string>{"HKR", "", "V", "", "a;b"}));
    EXPECT_EQ(inf.sections[1].lines[0].values, (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(inf.find("a"), nullptr);
    EXPECT_TRUE(parse_inf("text\n[Broken\n").errors.size() == 2);
}

} // namespace
