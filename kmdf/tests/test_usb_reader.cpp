// The continuous reader feeds a simulated device's bulk-in data to the driver in order, and
// stops and restarts with the device's power.
#include "fx_fixture.h"

#include <chrono>
#include <thread>
#include <vector>

static bool wait_received(LONG count, int ms) {
    for (int i = 0; i < ms && InterlockedCompareExchange(&g_Fxt.ReceivedCount, 0, 0) < count; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return InterlockedCompareExchange(&g_Fxt.ReceivedCount, 0, 0) >= count;
}

TEST_F(FxTest, ContinuousReaderDeliversBulkInDataInOrder) {
    start_usb_device();
    std::vector<uint8_t> sent;
    for (int chunk = 0; chunk < 400; chunk++) {
        std::vector<uint8_t> bytes(1 + (chunk * 37) % 700);
        for (auto &b : bytes) {
            b = static_cast<uint8_t>(sent.size() * 7 + 3);
            sent.push_back(b);
        }
        ASSERT_TRUE(usb_->send(bytes));
    }
    ASSERT_TRUE(wait_received((LONG)sent.size(), 5000)) << g_Fxt.ReceivedCount << " of " << sent.size();
    EXPECT_EQ(0, std::memcmp(g_Fxt.Received, sent.data(), sent.size()));
    EXPECT_GT(fxt_stat(g_Fxt.Stats.ReaderChunks), 0);

    // Low power stops the reader (D0 exit stops the pipe's target); data sent meanwhile arrives
    // after D0 entry starts it again.
    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_TRUE(usb_->send(std::string_view("after-sleep")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fxt_stat(g_Fxt.ReceivedCount), (LONG)sent.size());
    EXPECT_EQ(wk::power_set_system(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_TRUE(wait_received((LONG)sent.size() + 11, 5000));
    EXPECT_EQ(0, std::memcmp(g_Fxt.Received + sent.size(), "after-sleep", 11));
}

TEST_F(FxTest, ContinuousReaderResetsAndRestartsAfterFailure) {
    start_usb_device();
    usbsim::FaultOptions once;
    once.count = 1;
    ASSERT_TRUE(usb_->fault(usbsim::FaultKind::FailIn, once));
    ASSERT_TRUE(usb_->send(std::string_view("x")));
    for (int i = 0; i < 2000 && fxt_stat(g_Fxt.Stats.ReadersFailed) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fxt_stat(g_Fxt.Stats.ReadersFailed), 1);
    ASSERT_TRUE(usb_->send(std::string_view("again")));
    ASSERT_TRUE(wait_received(5, 5000));
}
