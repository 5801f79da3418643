// Decides whether a serial control request's buffers and the link mode let it run, and with which
// status it is refused; the table of checks per code is here.
#include "vcomser_control_rules.h"

#include "vcomser_link_mode.h"

namespace {

constexpr VCOMSER_CHECK Buffer{VCOMSER_CHECK_BUFFER, 0};
constexpr VCOMSER_CHECK Configured{VCOMSER_CHECK_CONFIGURED, 0};
constexpr VCOMSER_CHECK Usable{VCOMSER_CHECK_USABLE, 0};
constexpr VCOMSER_CHECK InputNotEmpty{VCOMSER_CHECK_INPUT_NOT_EMPTY, 0};
constexpr VCOMSER_CHECK InAtLeast(ULONG n) {
    return {VCOMSER_CHECK_INPUT_AT_LEAST, n};
}
constexpr VCOMSER_CHECK InExactly(ULONG n) {
    return {VCOMSER_CHECK_INPUT_EXACTLY, n};
}
constexpr VCOMSER_CHECK OutAtLeast(ULONG n) {
    return {VCOMSER_CHECK_OUTPUT_AT_LEAST, n};
}
constexpr VCOMSER_CHECK OutOrFail(ULONG n) {
    return {VCOMSER_CHECK_OUTPUT_OR_FAIL, n};
}

// Checks in the order they are made; the first that fails decides.
const VCOMSER_CODE_RULE kRules[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, "SET_BAUD_RATE", 4, {Buffer, InAtLeast(4), Configured}},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, "SET_QUEUE_SIZE", 8, {}},
    {IOCTL_SERIAL_SET_LINE_CONTROL, "SET_LINE_CONTROL", 3, {Buffer, InAtLeast(3), Configured}},
    {IOCTL_SERIAL_SET_BREAK_ON, "SET_BREAK_ON", 0, {}},
    {IOCTL_SERIAL_SET_BREAK_OFF, "SET_BREAK_OFF", 0, {}},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, "IMMEDIATE_CHAR", 0, {InputNotEmpty, Buffer, Usable}},
    {IOCTL_SERIAL_SET_TIMEOUTS, "SET_TIMEOUTS", 20, {InExactly(20), Buffer}},
    {IOCTL_SERIAL_GET_TIMEOUTS, "GET_TIMEOUTS", 20, {OutAtLeast(20), Buffer}},
    {IOCTL_SERIAL_SET_DTR, "SET_DTR", 0, {}},
    {IOCTL_SERIAL_CLR_DTR, "CLR_DTR", 0, {}},
    {IOCTL_SERIAL_RESET_DEVICE, "RESET_DEVICE", 0, {}},
    {IOCTL_SERIAL_SET_RTS, "SET_RTS", 0, {}},
    {IOCTL_SERIAL_CLR_RTS, "CLR_RTS", 0, {}},
    {IOCTL_SERIAL_SET_XOFF, "SET_XOFF", 0, {}},
    {IOCTL_SERIAL_SET_XON, "SET_XON", 0, {}},
    {IOCTL_SERIAL_GET_WAIT_MASK, "GET_WAIT_MASK", 4, {OutAtLeast(4), Buffer}},
    {IOCTL_SERIAL_SET_WAIT_MASK, "SET_WAIT_MASK", 0, {InAtLeast(4), Buffer}},
    {IOCTL_SERIAL_WAIT_ON_MASK, "WAIT_ON_MASK", 4, {}}, // its checks are the wait's own
    {IOCTL_SERIAL_PURGE, "PURGE", 0, {}},               // the purge checks its mask itself
    {IOCTL_SERIAL_GET_BAUD_RATE, "GET_BAUD_RATE", 4, {OutAtLeast(4), Buffer, Configured}},
    {IOCTL_SERIAL_GET_LINE_CONTROL, "GET_LINE_CONTROL", 3, {OutAtLeast(3), Buffer, Configured}},
    {IOCTL_SERIAL_GET_CHARS, "GET_CHARS", 6, {OutAtLeast(6), Buffer}},
    {IOCTL_SERIAL_SET_CHARS, "SET_CHARS", 6, {Buffer, InAtLeast(6)}},
    {IOCTL_SERIAL_GET_HANDFLOW, "GET_HANDFLOW", 16, {OutAtLeast(16), Buffer}},
    {IOCTL_SERIAL_SET_HANDFLOW, "SET_HANDFLOW", 16, {InAtLeast(16), Buffer}},
    {IOCTL_SERIAL_GET_MODEMSTATUS, "GET_MODEMSTATUS", 4, {OutOrFail(4), Buffer}},
    {IOCTL_SERIAL_GET_COMMSTATUS, "GET_COMMSTATUS", 20, {OutAtLeast(20), Buffer}},
    {IOCTL_SERIAL_XOFF_COUNTER, "XOFF_COUNTER", 0, {}},
    {IOCTL_SERIAL_GET_PROPERTIES, "GET_PROPERTIES", 64, {OutAtLeast(64), Buffer}},
    {IOCTL_SERIAL_GET_DTRRTS, "GET_DTRRTS", 4, {OutAtLeast(4)}},
    {IOCTL_SERIAL_LSRMST_INSERT, "LSRMST_INSERT", 1, {Buffer}},
    {IOCTL_SERIAL_GET_STATS, "GET_STATS", 24, {OutAtLeast(24), Buffer}},
    {IOCTL_SERIAL_CLEAR_STATS, "CLEAR_STATS", 0, {}},
};

NTSTATUS CheckOne(const VCOMSER_CHECK &check, const VCOMSER_REQUEST_SHAPE *shape, UCHAR linkMode) {
    switch (check.Kind) {
    case VCOMSER_CHECK_BUFFER:
        return shape->HasBuffer ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case VCOMSER_CHECK_INPUT_AT_LEAST:
        return shape->InputLength >= check.Size ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    case VCOMSER_CHECK_INPUT_EXACTLY:
        return shape->InputLength == check.Size ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case VCOMSER_CHECK_INPUT_NOT_EMPTY:
        return shape->InputLength != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case VCOMSER_CHECK_OUTPUT_AT_LEAST:
        return shape->OutputLength >= check.Size ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    case VCOMSER_CHECK_OUTPUT_OR_FAIL:
        return shape->OutputLength >= check.Size ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case VCOMSER_CHECK_CONFIGURED:
        return linkMode >= VCOM_LINK_BULK_PAIR ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case VCOMSER_CHECK_USABLE:
        return linkMode != VCOM_LINK_UNUSABLE ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case VCOMSER_CHECK_REFUSE:
        return STATUS_INVALID_PARAMETER;
    default:
        return STATUS_SUCCESS;
    }
}

} // namespace

const VCOMSER_CODE_RULE *VCOMSER_FindRule(ULONG Code) {
    for (const VCOMSER_CODE_RULE &rule : kRules) {
        if (rule.Code == Code)
            return &rule;
    }
    return NULL;
}

NTSTATUS VCOMSER_CheckRequest(const VCOMSER_CODE_RULE *Rule, const VCOMSER_REQUEST_SHAPE *Shape,
                              UCHAR LinkMode) {
    for (const VCOMSER_CHECK &check : Rule->Checks) {
        if (check.Kind == VCOMSER_CHECK_END)
            break;
        NTSTATUS status = CheckOne(check, Shape, LinkMode);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

const VCOMSER_CODE_RULE *VCOMSER_Rules(ULONG *Count) {
    *Count = sizeof(kRules) / sizeof(kRules[0]);
    return kRules;
}

NTSTATUS VCOMSER_InternalControlStatus(ULONG Code) {
    // The basic-settings and restore-settings codes of the serial enumerator's protocol.
    constexpr ULONG kInternalBasicSettings = 0x1B000C;
    constexpr ULONG kInternalRestoreSettings = 0x1B0010;
    if (Code == kInternalBasicSettings || Code == kInternalRestoreSettings)
        return STATUS_NOT_SUPPORTED;
    return STATUS_INVALID_PARAMETER;
}
