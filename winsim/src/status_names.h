// The platform's names of the status values that the drivers, the framework and the kernel and
// USB stand-ins return, for printing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

struct StatusName {
    const char *name;
    uint32_t value;
};

// Every known name; where several names share a value the first listed is the one printed.
const std::vector<StatusName> &status_names();

// "STATUS_DEVICE_BUSY"; a value without a name prints as its code ("0xC0001234").
std::string status_name(int32_t status);
// "0x80000011": eight upper-case hexadecimal digits.
std::string status_code_text(int32_t status);
std::optional<uint32_t> status_value(std::string_view name);

} // namespace winsim
