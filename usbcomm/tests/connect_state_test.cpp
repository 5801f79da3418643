// The connect states an application sees through the modem status: the keyword, the poll tick
// that applies it, and the DTR requests.
#include <gtest/gtest.h>

#include <vector>

#include "usbcomm_connect.h"
#include "usbcomm_events.h"

namespace {

enum class Step { Keyword, Tick, SetDtr, ClearDtr };

struct Expected {
    Step step;
    uint32_t modem_status;
    bool connected;
};

void run(const std::vector<Expected> &steps, const char *name) {
    USBCOMM_CONNECT_STATE s = ConnectStateAtOpen();
    ASSERT_EQ(s.ModemStatus, 0x30u) << name;
    ASSERT_FALSE(s.Connected) << name;
    int i = 0;
    for (const Expected &e : steps) {
        switch (e.step) {
        case Step::Keyword:
            ConnectKeywordSeen(&s);
            break;
        case Step::Tick:
            ConnectApplyChange(&s);
            break;
        case Step::SetDtr:
            ConnectSetDtr(&s);
            break;
        case Step::ClearDtr:
            ConnectClearDtr(&s, 0);
            break;
        }
        EXPECT_EQ(s.ModemStatus, e.modem_status) << name << ", step " << i;
        EXPECT_EQ(s.Connected, e.connected) << name << ", step " << i;
        ++i;
    }
}

TEST(ConnectState, TableOfStates) {
    // Carrier detect waits for the poll tick; DSR is already on after the open.
    run({{Step::Keyword, 0x30, true}, {Step::Tick, 0xB0, true}, {Step::SetDtr, 0xB0, true}}, "connect");
    // Hang-up clears DSR and DCD at once; raising DTR again without a connection changes nothing.
    run({{Step::Keyword, 0x30, true},
         {Step::Tick, 0xB0, true},
         {Step::ClearDtr, 0x10, false},
         {Step::Tick, 0x10, false},
         {Step::SetDtr, 0x10, false}},
        "hang-up");
    // A new keyword after hang-up brings carrier detect back without DSR until DTR is raised.
    run({{Step::ClearDtr, 0x10, false},
         {Step::Keyword, 0x10, true},
         {Step::Tick, 0x90, true},
         {Step::SetDtr, 0xB0, true}},
        "new keyword after hang-up");
    // DTR dropped before the tick that would have raised carrier detect: it never rises.
    run({{Step::Keyword, 0x30, true}, {Step::ClearDtr, 0x10, false}, {Step::Tick, 0x10, false}},
        "hang-up before the tick");
    // A tick without a change leaves the lines alone.
    run({{Step::Tick, 0x30, false}, {Step::SetDtr, 0x30, false}}, "no connection");
}

TEST(ConnectState, ClearDtrRaisesCarrierEventOnlyWhenWatched) {
    const uint32_t masks[] = {0, USBCOMM_EV_RXCHAR, USBCOMM_EV_RLSD, 0x7FF};
    for (uint32_t mask : masks) {
        USBCOMM_CONNECT_STATE s = ConnectStateAtOpen();
        uint32_t events = ConnectClearDtr(&s, mask);
        EXPECT_EQ(events, (mask & USBCOMM_EV_RLSD) != 0 ? (uint32_t)USBCOMM_EV_RLSD : 0u) << mask;
        EXPECT_FALSE(s.ConnectChanged) << "applied at once";
    }
}

} // namespace
