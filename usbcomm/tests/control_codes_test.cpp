// The control table, the checks of the settings requests, the events a wait reports and the
// properties, without the framework.
#include <gtest/gtest.h>

#include "usbcomm_control_codes.h"
#include "usbcomm_events.h"

namespace {

struct RowCase {
    uint32_t code;
    USBCOMM_CONTROL_ACTION action;
    uint32_t in, out, info;
};

TEST(ControlCodes, EveryRowWithItsBuffersAndInformation) {
    const RowCase rows[] = {
        {0x001B0004, UsbCommControlSetBaudRate, 4, 0, 0},
        {0x001B0008, UsbCommControlSetQueueSize, 8, 0, 0},
        {0x001B000C, UsbCommControlSetLineControl, 3, 0, 0},
        {0x001B001C, UsbCommControlSetTimeouts, 20, 0, 0},
        {0x001B0020, UsbCommControlGetTimeouts, 0, 20, 20},
        {0x001B0024, UsbCommControlSetDtr, 0, 0, 0},
        {0x001B0028, UsbCommControlClrDtr, 0, 0, 0},
        {0x001B0030, UsbCommControlSetRts, 0, 0, 0},
        {0x001B0034, UsbCommControlClrRts, 0, 0, 0},
        {0x001B0040, UsbCommControlGetWaitMask, 0, 4, 4},
        {0x001B0044, UsbCommControlSetWaitMask, 4, 0, 0},
        {0x001B0048, UsbCommControlWaitOnMask, 0, 4, 4},
        {0x001B004C, UsbCommControlPurge, 4, 0, 0},
        {0x001B0050, UsbCommControlGetBaudRate, 0, 4, 4},
        {0x001B0054, UsbCommControlGetLineControl, 0, 3, 3},
        {0x001B0058, UsbCommControlGetChars, 0, 6, 6},
        {0x001B005C, UsbCommControlSetChars, 6, 0, 0},
        {0x001B0060, UsbCommControlGetHandFlow, 0, 16, 16},
        {0x001B0064, UsbCommControlSetHandFlow, 16, 0, 0},
        {0x001B0068, UsbCommControlGetModemStatus, 0, 4, 4},
        {0x001B006C, UsbCommControlGetCommStatus, 0, 20, 20},
        {0x001B0074, UsbCommControlGetProperties, 0, 64, 64},
        {0x001B008C, UsbCommControlGetStats, 0, 24, 24},
        {0x001B0090, UsbCommControlClearStats, 0, 0, 0},
    };
    for (const RowCase &c : rows) {
        const USBCOMM_CONTROL_ROW *row = FindControlRow(c.code);
        ASSERT_NE(row, nullptr) << std::hex << c.code;
        EXPECT_EQ(row->Action, c.action) << std::hex << c.code;
        EXPECT_EQ(row->InputBytes, c.in) << std::hex << c.code;
        EXPECT_EQ(row->OutputBytes, c.out) << std::hex << c.code;
        EXPECT_EQ(row->Information, c.info) << std::hex << c.code;
    }
    // Break, immediate character, reset, xoff/xon, DTR/RTS query, config, modem control, FIFO
    // control, LSR/MST insertion and anything else: not supported.
    for (uint32_t code : {0x001B0010u, 0x001B0014u, 0x001B0018u, 0x001B002Cu, 0x001B0038u, 0x001B003Cu,
                          0x001B0070u, 0x001B0078u, 0x001B0080u, 0x001B0084u, 0x001B0088u, 0x001B0094u,
                          0x001B0098u, 0x001B009Cu, 0x001B00A0u, 0x00000000u}) {
        EXPECT_EQ(FindControlRow(code), nullptr) << std::hex << code;
    }
}

TEST(ControlCodes, SettingChecks) {
    EXPECT_FALSE(ReadTimeoutsAcceptable(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_TRUE(ReadTimeoutsAcceptable(0xFFFFFFFF, 0xFFFFFFFF, 1000));
    EXPECT_TRUE(ReadTimeoutsAcceptable(0, 0, 0));
    EXPECT_TRUE(WaitMaskAcceptable(0x7FF));
    EXPECT_TRUE(WaitMaskAcceptable(0));
    EXPECT_FALSE(WaitMaskAcceptable(0x800));
    EXPECT_FALSE(WaitMaskAcceptable(0x80000001));
    EXPECT_FALSE(PurgeMaskAcceptable(0));
    EXPECT_FALSE(PurgeMaskAcceptable(0x10));
    EXPECT_FALSE(PurgeMaskAcceptable(0x1F));
    EXPECT_TRUE(PurgeMaskAcceptable(USBCOMM_PURGE_RXABORT | USBCOMM_PURGE_RXCLEAR));
    EXPECT_TRUE(PurgeMaskAcceptable(0xF));
}

TEST(ControlCodes, WaitReportsMaskedHistoryWithCtsOnlyBesideDsr) {
    EXPECT_EQ(WaitEventsToReport(USBCOMM_EV_RXCHAR, USBCOMM_EV_RXCHAR | USBCOMM_EV_TXEMPTY),
              USBCOMM_EV_RXCHAR);
    EXPECT_EQ(WaitEventsToReport(USBCOMM_EV_CTS, USBCOMM_EV_CTS), 0u); // a CTS-only wait never ends
    EXPECT_EQ(WaitEventsToReport(USBCOMM_EV_DSR, USBCOMM_EV_DSR), USBCOMM_EV_DSR | USBCOMM_EV_CTS);
    EXPECT_EQ(WaitEventsToReport(0, 0x7FF), 0u);
    EXPECT_EQ(WaitEventsToReport(0x7FF, USBCOMM_EV_RLSD | USBCOMM_EV_RX80FULL),
              (uint32_t)(USBCOMM_EV_RLSD | USBCOMM_EV_RX80FULL));
}

TEST(ControlCodes, PropertiesReportTheRing) {
    USBCOMM_PROPERTIES p = PortProperties(131072);
    EXPECT_EQ(p.PacketLength, 64);
    EXPECT_EQ(p.PacketVersion, 2);
    EXPECT_EQ(p.ServiceMask, 1u);
    EXPECT_EQ(p.MaxTxQueue, 0u);
    EXPECT_EQ(p.MaxRxQueue, 131072u);
    EXPECT_EQ(p.MaxBaud, 0x10000000u);
    EXPECT_EQ(p.ProvSubType, 1u);
    EXPECT_EQ(p.ProvCapabilities, 0x40u);
    EXPECT_EQ(p.SettableParams, 0x2u);
    EXPECT_EQ(p.SettableBaud, 0x1007FFFBu);
    EXPECT_EQ(p.CurrentTxQueue, 0u);
    EXPECT_EQ(p.CurrentRxQueue, 131072u);
}

} // namespace
