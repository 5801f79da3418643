// The emulated settings: line coding defaults and their reset, read time-out modes, flow control
// and the control lines, the properties and the status reply.
#include "rx_ring_fixture.h"
#include "vcomser_settings.h"

#include <gtest/gtest.h>

namespace {

constexpr ULONG MAX = 0xFFFFFFFF;

TEST(SerialSettings, ReadModeTakesTheFirstMatchingRow) {
    const struct {
        ULONG interval, multiplier, constant;
        UCHAR mode;
    } rows[] = {
        {0, 0, 0, 1},        {0, MAX, 0, 2},     {0, 0, MAX, 2},     {0, 5, 100, 3},     {0, 0, 100, 3},
        {MAX, 0, 0, 4},      {MAX, MAX, 100, 5}, {MAX, MAX, 0, 6},   {MAX, MAX, MAX, 6}, {MAX, 3, MAX, 7},
        {MAX, 0, MAX, 7},    {MAX, 3, 100, 8},   {MAX, 0, 1, 8},     {MAX, 1, 0, 8},     {20, 0, 0, 9},
        {20, MAX, 0, 16},    {20, 0, MAX, 16},   {20, MAX, MAX, 16}, {20, 1, 1, 17},     {MAX - 1, 0, 0, 9},
        {1, MAX - 1, 0, 17},
    };
    for (const auto &row : rows) {
        SERIAL_TIMEOUTS timeouts{row.interval, row.multiplier, row.constant, 7, 9};
        VCOM_READ_MODE mode = VCOMSER_ReadModeOf(&timeouts);
        EXPECT_EQ(mode.Mode, row.mode) << row.interval << " " << row.multiplier << " " << row.constant;
        EXPECT_EQ(mode.IntervalOnly, (row.mode == 9 || row.mode == 16) ? 1 : 0);
        EXPECT_EQ(mode.FirstByteWait, row.mode == 5 ? 1 : 0);
    }
}

TEST(SerialSettings, LineCodingReportsTheDefaultsUntilSetAndAfterAReset) {
    VCOM_LINE_CODING coding{}; // as at device creation
    EXPECT_EQ(VCOMSER_CurrentBaudRate(&coding), 115200u);
    SERIAL_LINE_CONTROL lc = VCOMSER_CurrentLineControl(&coding);
    EXPECT_EQ(lc.StopBits, 0);
    EXPECT_EQ(lc.Parity, 0);
    EXPECT_EQ(lc.WordLength, 8);

    // A baud rate of 0 is stored; the line control it did not touch keeps the defaults.
    VCOMSER_SetBaudRate(&coding, 0);
    EXPECT_EQ(VCOMSER_CurrentBaudRate(&coding), 0u);
    EXPECT_EQ(VCOMSER_CurrentLineControl(&coding).WordLength, 8);

    VCOMSER_ForgetLineCoding(&coding);
    EXPECT_EQ(VCOMSER_CurrentBaudRate(&coding), 115200u);

    // Line control first: the baud rate starts from its default.
    SERIAL_LINE_CONTROL seven{2, 1, 7};
    ASSERT_EQ(VCOMSER_SetLineControl(&coding, &seven), STATUS_SUCCESS);
    EXPECT_EQ(VCOMSER_CurrentBaudRate(&coding), 115200u);
    lc = VCOMSER_CurrentLineControl(&coding);
    EXPECT_EQ(lc.StopBits, 2);
    EXPECT_EQ(lc.Parity, 1);
    EXPECT_EQ(lc.WordLength, 7);
    EXPECT_EQ(coding.WordLengthCode, VCOM_WORD_LENGTH_7);
}

TEST(SerialSettings, LineControlTakesOnlySevenOrEightDataBitsAndAnyStopAndParityCode) {
    for (UCHAR bits : {0, 5, 6, 9, 16}) {
        VCOM_LINE_CODING coding{};
        SERIAL_LINE_CONTROL lc{0, 0, bits};
        EXPECT_EQ(VCOMSER_SetLineControl(&coding, &lc), STATUS_INVALID_PARAMETER) << int(bits);
        EXPECT_EQ(coding.Set, 0) << "a refused request changes nothing";
    }
    VCOM_LINE_CODING coding{};
    SERIAL_LINE_CONTROL odd{7, 9, 8};
    ASSERT_EQ(VCOMSER_SetLineControl(&coding, &odd), STATUS_SUCCESS);
    EXPECT_EQ(VCOMSER_CurrentLineControl(&coding).StopBits, 7);
    EXPECT_EQ(VCOMSER_CurrentLineControl(&coding).Parity, 9);
}

TEST(SerialSettings, HandFlowChecksItsBitsAndOnlyEverSwitchesTheLinesOn) {
    SERIAL_HANDFLOW stored{};
    UCHAR lines = 0;
    SERIAL_HANDFLOW bad{0x04, 0, 0, 0};
    EXPECT_EQ(VCOMSER_SetHandFlow(&stored, &lines, &bad), STATUS_INVALID_PARAMETER);
    SERIAL_HANDFLOW bad_flow{0, 0x20, 0, 0};
    EXPECT_EQ(VCOMSER_SetHandFlow(&stored, &lines, &bad_flow), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stored.ControlHandShake, 0u);

    SERIAL_HANDFLOW dtr{SERIAL_DTR_HANDSHAKE, 0, 10, 20};
    ASSERT_EQ(VCOMSER_SetHandFlow(&stored, &lines, &dtr), STATUS_SUCCESS);
    EXPECT_EQ(lines, VCOM_LINE_DTR);
    EXPECT_EQ(stored.XoffLimit, 20);
    SERIAL_HANDFLOW rts{SERIAL_ERROR_ABORT, SERIAL_RTS_HANDSHAKE | SERIAL_XOFF_CONTINUE, 0, 0};
    ASSERT_EQ(VCOMSER_SetHandFlow(&stored, &lines, &rts), STATUS_SUCCESS);
    EXPECT_EQ(lines, VCOM_LINE_DTR | VCOM_LINE_RTS) << "DTR stays on without its handshake bit";
}

TEST(SerialSettings, PropertiesDescribeTheVirtualPort) {
    SERIAL_COMMPROP prop{};
    prop.ProvSpec1 = 0x55; // a field the reply does not set keeps what the block holds
    VCOMSER_BuildCommProp(&prop, 4096, VCOM_LINK_BULK_PAIR);
    EXPECT_EQ(prop.PacketLength, 64);
    EXPECT_EQ(prop.PacketVersion, 2);
    EXPECT_EQ(prop.ServiceMask, 1u);
    EXPECT_EQ(prop.MaxTxQueue, 0u);
    EXPECT_EQ(prop.MaxRxQueue, 4096u);
    EXPECT_EQ(prop.MaxBaud, 0x10000000u);
    EXPECT_EQ(prop.ProvSubType, 1u);
    EXPECT_EQ(prop.ProvCapabilities, 0xCFu);
    EXPECT_EQ(prop.SettableParams, 0x7Fu);
    EXPECT_EQ(prop.SettableBaud, 0x1003FFFFu);
    EXPECT_EQ(prop.SettableData, 0x000C) << "the 7 and 8 data bits SET_LINE_CONTROL takes";
    EXPECT_EQ(prop.SettableStopParity, 0x1F07);
    EXPECT_EQ(prop.CurrentTxQueue, 0u);
    EXPECT_EQ(prop.CurrentRxQueue, 4096u);
    EXPECT_EQ(prop.ProvSpec1, 0x55u);
    VCOMSER_BuildCommProp(&prop, 4096, VCOM_LINK_UNUSABLE);
    EXPECT_EQ(prop.ProvSubType, 0u);
}

TEST(SerialSettings, RingFillWrapsAndTheStatusReportsErrorsOnce) {
    RxRingFixture r(16);
    r.fill(12, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 6u);
    r.fill(3, {1, 2});
    EXPECT_EQ(VCOMSER_RingFill(&r.ring), 2u);

    SERIAL_STATUS status{};
    status.Errors = SERIAL_ERROR_QUEUEOVERRUN;
    status.EofReceived = TRUE;
    status.HoldReasons = SERIAL_TX_WAITING_FOR_XON;
    SERIAL_STATUS out{};
    VCOMSER_TakeCommStatus(&status, 2, 40, TRUE, &out);
    EXPECT_EQ(out.Errors, 0x08u);
    EXPECT_EQ(out.HoldReasons, SERIAL_TX_WAITING_FOR_XON);
    EXPECT_EQ(out.AmountInInQueue, 2u);
    EXPECT_EQ(out.AmountInOutQueue, 40u);
    EXPECT_TRUE(out.EofReceived);
    EXPECT_TRUE(out.WaitForImmediate);
    VCOMSER_TakeCommStatus(&status, 0, 0, FALSE, &out);
    EXPECT_EQ(out.Errors, 0u);
    EXPECT_FALSE(out.EofReceived);
    EXPECT_EQ(out.HoldReasons, SERIAL_TX_WAITING_FOR_XON) << "held until SET_XON, whatever is queried";
    EXPECT_FALSE(out.WaitForImmediate);
}

} // namespace
