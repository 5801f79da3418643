#include "status_names.h"

#include <cstdio>

namespace winsim {

const std::vector<StatusName> &status_names() {
    // Preferred names come first where values are shared (STATUS_SUCCESS before STATUS_WAIT_0).
    static const std::vector<StatusName> names = {
        {"STATUS_SUCCESS", 0x00000000},
        {"STATUS_WAIT_0", 0x00000000},
        {"STATUS_CONTINUE_COMPLETION", 0x00000000},
        {"STATUS_WAIT_1", 0x00000001},
        {"STATUS_WAIT_2", 0x00000002},
        {"STATUS_WAIT_3", 0x00000003},
        {"STATUS_WAIT_63", 0x0000003F},
        {"STATUS_ABANDONED", 0x00000080},
        {"STATUS_ABANDONED_WAIT_0", 0x00000080},
        {"STATUS_USER_APC", 0x000000C0},
        {"STATUS_KERNEL_APC", 0x00000100},
        {"STATUS_ALERTED", 0x00000101},
        {"STATUS_TIMEOUT", 0x00000102},
        {"STATUS_PENDING", 0x00000103},
        {"STATUS_REPARSE", 0x00000104},
        {"STATUS_MORE_ENTRIES", 0x00000105},
        {"STATUS_NOT_ALL_ASSIGNED", 0x00000106},
        {"STATUS_SOME_NOT_MAPPED", 0x00000107},
        {"STATUS_BUFFER_ALL_ZEROS", 0x00000117},
        {"STATUS_OBJECT_NAME_EXISTS", 0x40000000},
        {"STATUS_SERIAL_MORE_WRITES", 0x40000008},
        {"STATUS_SERIAL_COUNTER_TIMEOUT", 0x4000000C},
        {"STATUS_WDF_QUEUED", 0x40200000},
        {"STATUS_GUARD_PAGE_VIOLATION", 0x80000001},
        {"STATUS_DATATYPE_MISALIGNMENT", 0x80000002},
        {"STATUS_BREAKPOINT", 0x80000003},
        {"STATUS_BUFFER_OVERFLOW", 0x80000005},
        {"STATUS_NO_MORE_FILES", 0x80000006},
        {"STATUS_DEVICE_BUSY", 0x80000011},
        {"STATUS_NO_MORE_ENTRIES", 0x8000001A},
        {"STATUS_NO_DATA_DETECTED", 0x80000022},
        {"STATUS_UNSUCCESSFUL", 0xC0000001},
        {"STATUS_NOT_IMPLEMENTED", 0xC0000002},
        {"STATUS_INVALID_INFO_CLASS", 0xC0000003},
        {"STATUS_INFO_LENGTH_MISMATCH", 0xC0000004},
        {"STATUS_ACCESS_VIOLATION", 0xC0000005},
        {"STATUS_INVALID_HANDLE", 0xC0000008},
        {"STATUS_INVALID_PARAMETER", 0xC000000D},
        {"STATUS_NO_SUCH_DEVICE", 0xC000000E},
        {"STATUS_NO_SUCH_FILE", 0xC000000F},
        {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010},
        {"STATUS_END_OF_FILE", 0xC0000011},
        {"STATUS_NO_MEDIA_IN_DEVICE", 0xC0000013},
        {"STATUS_MORE_PROCESSING_REQUIRED", 0xC0000016},
        {"STATUS_NO_MEMORY", 0xC0000017},
        {"STATUS_ACCESS_DENIED", 0xC0000022},
        {"STATUS_BUFFER_TOO_SMALL", 0xC0000023},
        {"STATUS_OBJECT_TYPE_MISMATCH", 0xC0000024},
        {"STATUS_OBJECT_NAME_INVALID", 0xC0000033},
        {"STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034},
        {"STATUS_OBJECT_NAME_COLLISION", 0xC0000035},
        {"STATUS_OBJECT_PATH_INVALID", 0xC0000039},
        {"STATUS_OBJECT_PATH_NOT_FOUND", 0xC000003A},
        {"STATUS_OBJECT_PATH_SYNTAX_BAD", 0xC000003B},
        {"STATUS_SHARING_VIOLATION", 0xC0000043},
        {"STATUS_DELETE_PENDING", 0xC0000056},
        {"STATUS_REVISION_MISMATCH", 0xC0000059},
        {"STATUS_INTEGER_OVERFLOW", 0xC0000095},
        {"STATUS_INSUFFICIENT_RESOURCES", 0xC000009A},
        {"STATUS_DEVICE_DATA_ERROR", 0xC000009C},
        {"STATUS_DEVICE_NOT_CONNECTED", 0xC000009D},
        {"STATUS_DEVICE_POWER_FAILURE", 0xC000009E},
        {"STATUS_DEVICE_NOT_READY", 0xC00000A3},
        {"STATUS_IO_TIMEOUT", 0xC00000B5},
        {"STATUS_FILE_IS_A_DIRECTORY", 0xC00000BA},
        {"STATUS_NOT_SUPPORTED", 0xC00000BB},
        {"STATUS_DEVICE_DOES_NOT_EXIST", 0xC00000C0},
        {"STATUS_INTERNAL_ERROR", 0xC00000E5},
        {"STATUS_INVALID_USER_BUFFER", 0xC00000E8},
        {"STATUS_INVALID_PARAMETER_1", 0xC00000EF},
        {"STATUS_INVALID_PARAMETER_2", 0xC00000F0},
        {"STATUS_INVALID_PARAMETER_3", 0xC00000F1},
        {"STATUS_NOT_A_DIRECTORY", 0xC0000103},
        {"STATUS_TOO_MANY_OPENED_FILES", 0xC000011F},
        {"STATUS_CANCELLED", 0xC0000120},
        {"STATUS_FILE_CLOSED", 0xC0000128},
        {"STATUS_INVALID_ADDRESS", 0xC0000141},
        {"STATUS_INVALID_DEVICE_STATE", 0xC0000184},
        {"STATUS_IO_DEVICE_ERROR", 0xC0000185},
        {"STATUS_DEVICE_PROTOCOL_ERROR", 0xC0000186},
        {"STATUS_INVALID_BUFFER_SIZE", 0xC0000206},
        {"STATUS_NOT_FOUND", 0xC0000225},
        {"STATUS_REQUEST_ABORTED", 0xC0000240},
        {"STATUS_DEVICE_REMOVED", 0xC00002B6},
        {"STATUS_POWER_STATE_INVALID", 0xC00002D3},
        {"STATUS_INVALID_DEVICE_OBJECT_PARAMETER", 0xC0000369},
        {"STATUS_WDF_INTERNAL_ERROR", 0xC0200201},
        {"STATUS_WDF_PAUSED", 0xC0200203},
        {"STATUS_WDF_BUSY", 0xC0200204},
    };
    return names;
}

std::string status_code_text(int32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

std::string status_name(int32_t status) {
    auto value = static_cast<uint32_t>(status);
    for (const StatusName &entry : status_names()) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return status_code_text(status);
}

std::optional<uint32_t> status_value(std::string_view name) {
    for (const StatusName &entry : status_names()) {
        if (name == entry.name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

} // namespace winsim
