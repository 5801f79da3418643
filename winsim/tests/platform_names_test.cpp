// The status and control-code tables against the definitions the stand-ins and drivers compile
// with, read from their headers: a status added there without a name here would print as a bare
// number, and a wrong code would send the wrong request.
#include "serial_ioctls.h"
#include "status_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace winsim {
namespace {

std::string read_text(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every "#define STATUS_X ((NTSTATUS)0x...L)" in the headers of the platform folders.
std::map<std::string, uint32_t> defined_statuses() {
    static const std::regex define(
        R"rx(#define\s+(STATUS_[A-Z0-9_]+)\s+\(\(NTSTATUS\)\s*0x([0-9A-Fa-f]+)L?\))rx");
    std::map<std::string, uint32_t> found;
    for (const char *folder : {"winkernel", "kmdf", "usbbus", "vcom64", "usbcomm"}) {
        std::filesystem::path root = std::filesystem::path(WINSIM_SOURCE_ROOT) / folder;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().extension() != ".h") {
                continue;
            }
            std::string text = read_text(it->path());
            for (std::sregex_iterator m(text.begin(), text.end(), define), end; m != end; ++m) {
                found[(*m)[1]] = static_cast<uint32_t>(std::stoul((*m)[2], nullptr, 16));
            }
        }
    }
    return found;
}

TEST(StatusNames, EveryStatusTheStandInsDefineHasItsNameAndValue) {
    std::map<std::string, uint32_t> defined = defined_statuses();
    ASSERT_GT(defined.size(), 50u) << "the kernel stand-in's status header was not found";
    for (const auto &[name, value] : defined) {
        EXPECT_EQ(status_value(name), std::optional<uint32_t>(value)) << name;
        std::string printed = status_name(static_cast<int32_t>(value));
        EXPECT_EQ(status_value(printed), std::optional<uint32_t>(value))
            << name << " prints as " << printed << ", a name of another value";
    }
}

TEST(StatusNames, SharedValuesPrintTheirUsualNameAndUnknownOnesTheirCode) {
    EXPECT_EQ(status_name(0), "STATUS_SUCCESS");
    EXPECT_EQ(status_name(static_cast<int32_t>(0x80000011)), "STATUS_DEVICE_BUSY");
    EXPECT_EQ(status_name(static_cast<int32_t>(0xC0000011)), "STATUS_END_OF_FILE");
    EXPECT_EQ(status_name(static_cast<int32_t>(0xC0001234)), "0xC0001234");
    EXPECT_EQ(status_code_text(static_cast<int32_t>(0x00000102)), "0x00000102");
    for (const StatusName &entry : status_names()) {
        // No two entries with one name.
        EXPECT_EQ(status_value(entry.name), std::optional<uint32_t>(entry.value)) << entry.name;
    }
}

TEST(SerialIoctls, CodesMatchTheSerialHeader) {
    static const std::regex define(
        R"rx(#define\s+IOCTL_SERIAL_([A-Z_]+)\s+CTL_CODE\(FILE_DEVICE_SERIAL_PORT,\s*([0-9]+),\s*METHOD_BUFFERED,\s*FILE_ANY_ACCESS\))rx");
    std::string text =
        read_text(std::filesystem::path(WINSIM_SOURCE_ROOT) / "winkernel/include/winkernel/ntddser_subset.h");
    int checked = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), define), end; m != end; ++m) {
        uint32_t code = (0x1Bu << 16) | (static_cast<uint32_t>(std::stoul((*m)[2])) << 2);
        EXPECT_EQ(serial_ioctl_code((*m)[1].str()), std::optional<uint32_t>(code)) << (*m)[1];
        checked++;
    }
    EXPECT_GE(checked, 39) << "the serial header was not found or changed its form";
    EXPECT_EQ(serial_ioctl_code("IOCTL_SERIAL_WAIT_ON_MASK"), serial_ioctl_code("WAIT_ON_MASK"));
    EXPECT_FALSE(serial_ioctl_code("SERIAL_GET_BAUD_RATE").has_value());
}

} // namespace
} // namespace winsim
