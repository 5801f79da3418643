// The buffer checks of every supported control code, in their order, and the codes the port
// refuses.
#include "vcomser_control_rules.h"
#include "vcomser_link_mode.h"

#include <gtest/gtest.h>

namespace {

NTSTATUS check(ULONG code, BOOLEAN buffer, ULONG in, ULONG out, UCHAR link = VCOM_LINK_BULK_PAIR) {
    const VCOMSER_CODE_RULE *rule = VCOMSER_FindRule(code);
    if (rule == NULL)
        return STATUS_NOT_SUPPORTED;
    VCOMSER_REQUEST_SHAPE shape{buffer, in, out};
    return VCOMSER_CheckRequest(rule, &shape, link);
}

TEST(SerialControlRules, ChecksAreMadeInTheirOrder) {
    const NTSTATUS ok = STATUS_SUCCESS, inval = STATUS_INVALID_PARAMETER, small = STATUS_BUFFER_TOO_SMALL,
                   unsucc = STATUS_UNSUCCESSFUL;
    const struct {
        ULONG code;
        BOOLEAN buffer;
        ULONG in, out;
        UCHAR link;
        NTSTATUS status;
    } cases[] = {
        // missing buffer, then length, then link mode
        {IOCTL_SERIAL_SET_BAUD_RATE, FALSE, 0, 0, 0, inval},
        {IOCTL_SERIAL_SET_BAUD_RATE, TRUE, 3, 0, 0, small},
        {IOCTL_SERIAL_SET_BAUD_RATE, TRUE, 4, 0, 0, unsucc},
        {IOCTL_SERIAL_SET_BAUD_RATE, TRUE, 4, 0, 4, ok},
        {IOCTL_SERIAL_SET_LINE_CONTROL, TRUE, 2, 0, 3, small},
        {IOCTL_SERIAL_SET_LINE_CONTROL, TRUE, 3, 0, 2, unsucc},
        {IOCTL_SERIAL_SET_LINE_CONTROL, TRUE, 3, 0, 3, ok},
        // the immediate character: no input before no buffer, and only an unusable link refuses
        {IOCTL_SERIAL_IMMEDIATE_CHAR, FALSE, 0, 0, 3, inval},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, FALSE, 1, 0, 3, inval},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, TRUE, 1, 0, 0xFF, unsucc},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, TRUE, 1, 0, 0, ok},
        // time-outs: exactly 20 bytes in; at least 20 out
        {IOCTL_SERIAL_SET_TIMEOUTS, TRUE, 24, 0, 3, inval},
        {IOCTL_SERIAL_SET_TIMEOUTS, TRUE, 19, 0, 3, inval},
        {IOCTL_SERIAL_SET_TIMEOUTS, FALSE, 20, 0, 3, inval},
        {IOCTL_SERIAL_SET_TIMEOUTS, TRUE, 20, 0, 0, ok},
        {IOCTL_SERIAL_GET_TIMEOUTS, FALSE, 0, 19, 3, small},
        {IOCTL_SERIAL_GET_TIMEOUTS, FALSE, 0, 20, 3, inval},
        // output length before the buffer for the readers; link mode last
        {IOCTL_SERIAL_GET_BAUD_RATE, FALSE, 0, 3, 0, small},
        {IOCTL_SERIAL_GET_BAUD_RATE, FALSE, 0, 4, 0, inval},
        {IOCTL_SERIAL_GET_BAUD_RATE, TRUE, 0, 4, 0, unsucc},
        {IOCTL_SERIAL_GET_LINE_CONTROL, TRUE, 0, 2, 3, small},
        {IOCTL_SERIAL_GET_LINE_CONTROL, TRUE, 0, 3, 4, ok},
        {IOCTL_SERIAL_GET_WAIT_MASK, TRUE, 0, 3, 3, small},
        {IOCTL_SERIAL_SET_WAIT_MASK, FALSE, 3, 0, 3, small},
        {IOCTL_SERIAL_SET_WAIT_MASK, FALSE, 4, 0, 3, inval},
        {IOCTL_SERIAL_GET_CHARS, TRUE, 0, 5, 3, small},
        {IOCTL_SERIAL_SET_CHARS, FALSE, 0, 0, 3, inval},
        {IOCTL_SERIAL_SET_CHARS, TRUE, 5, 0, 3, small},
        {IOCTL_SERIAL_GET_HANDFLOW, TRUE, 0, 15, 3, small},
        {IOCTL_SERIAL_SET_HANDFLOW, FALSE, 15, 0, 3, small},
        {IOCTL_SERIAL_SET_HANDFLOW, FALSE, 16, 0, 3, inval},
        // the modem status refuses a short output as a bad parameter, not a small buffer
        {IOCTL_SERIAL_GET_MODEMSTATUS, TRUE, 0, 2, 3, inval},
        {IOCTL_SERIAL_GET_MODEMSTATUS, FALSE, 0, 4, 3, inval},
        {IOCTL_SERIAL_GET_MODEMSTATUS, TRUE, 0, 4, 0, ok},
        {IOCTL_SERIAL_GET_COMMSTATUS, TRUE, 0, 19, 3, small},
        {IOCTL_SERIAL_GET_PROPERTIES, TRUE, 0, 63, 3, small},
        {IOCTL_SERIAL_GET_PROPERTIES, FALSE, 0, 64, 3, inval},
        {IOCTL_SERIAL_GET_DTRRTS, FALSE, 0, 3, 3, small},
        {IOCTL_SERIAL_GET_DTRRTS, FALSE, 0, 4, 3, ok},
        {IOCTL_SERIAL_LSRMST_INSERT, FALSE, 1, 0, 3, inval},
        {IOCTL_SERIAL_GET_STATS, TRUE, 0, 23, 3, small},
        // no checks at all
        {IOCTL_SERIAL_SET_QUEUE_SIZE, FALSE, 0, 0, 0, ok},
        {IOCTL_SERIAL_RESET_DEVICE, FALSE, 0, 0, 0, ok},
        {IOCTL_SERIAL_XOFF_COUNTER, FALSE, 0, 0, 0, ok},
        {IOCTL_SERIAL_CLEAR_STATS, FALSE, 0, 0, 0, ok},
        {IOCTL_SERIAL_SET_XOFF, FALSE, 0, 0, 0, ok},
        {IOCTL_SERIAL_SET_XON, FALSE, 0, 0, 0, ok},
        // not supported
        {IOCTL_SERIAL_GET_COMMCONFIG, TRUE, 0, 64, 3, STATUS_NOT_SUPPORTED},
        {IOCTL_SERIAL_CONFIG_SIZE, TRUE, 0, 4, 3, STATUS_NOT_SUPPORTED},
        {IOCTL_SERIAL_SET_FIFO_CONTROL, TRUE, 4, 0, 3, STATUS_NOT_SUPPORTED},
        {IOCTL_SERIAL_GET_MODEM_CONTROL, TRUE, 0, 4, 3, STATUS_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(check(c.code, c.buffer, c.in, c.out, c.link), c.status)
            << std::hex << c.code << " buffer " << int(c.buffer) << " in " << c.in << " out " << c.out
            << " link " << int(c.link);
    }
}

TEST(SerialControlRules, ReplyLengthsOfTheTable) {
    const struct {
        ULONG code;
        ULONG length;
    } rows[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, 4},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, 8},
        {IOCTL_SERIAL_SET_LINE_CONTROL, 3},
        {IOCTL_SERIAL_SET_TIMEOUTS, 20},
        {IOCTL_SERIAL_GET_TIMEOUTS, 20},
        {IOCTL_SERIAL_GET_WAIT_MASK, 4},
        {IOCTL_SERIAL_SET_WAIT_MASK, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, 4},
        {IOCTL_SERIAL_GET_LINE_CONTROL, 3},
        {IOCTL_SERIAL_GET_CHARS, 6},
        {IOCTL_SERIAL_SET_CHARS, 6},
        {IOCTL_SERIAL_GET_HANDFLOW, 16},
        {IOCTL_SERIAL_SET_HANDFLOW, 16},
        {IOCTL_SERIAL_GET_MODEMSTATUS, 4},
        {IOCTL_SERIAL_GET_COMMSTATUS, 20},
        {IOCTL_SERIAL_GET_PROPERTIES, 64},
        {IOCTL_SERIAL_GET_DTRRTS, 4},
        {IOCTL_SERIAL_LSRMST_INSERT, 1},
        {IOCTL_SERIAL_GET_STATS, 24},
        {IOCTL_SERIAL_SET_DTR, 0},
        {IOCTL_SERIAL_PURGE, 0},
    };
    for (const auto &row : rows) {
        const VCOMSER_CODE_RULE *rule = VCOMSER_FindRule(row.code);
        ASSERT_NE(rule, nullptr) << std::hex << row.code;
        EXPECT_EQ(rule->ReplyLength, row.length) << rule->Name;
    }
    ULONG count = 0;
    const VCOMSER_CODE_RULE *rules = VCOMSER_Rules(&count);
    EXPECT_EQ(count, 33u);
    for (ULONG i = 1; i < count; i++)
        EXPECT_LT(rules[i - 1].Code, rules[i].Code);
}

TEST(SerialControlRules, InternalCodes) {
    EXPECT_EQ(VCOMSER_InternalControlStatus(0x1B000C), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(VCOMSER_InternalControlStatus(0x1B0010), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(VCOMSER_InternalControlStatus(0x1B0004), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VCOMSER_InternalControlStatus(0x2A0000), STATUS_INVALID_PARAMETER);
}

} // namespace
