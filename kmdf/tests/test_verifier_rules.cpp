// Every rule check fires on a deliberately broken driver; the correct one stays quiet (the
// fixture checks that for every other test).
#include "fx_fixture.h"

#include <chrono>
#include <string>
#include <thread>

struct RuleCase {
    FXT_FAULT fault;
    FX_VERIFIER_RULE rule;
    ULONG code;  // the request that breaks the rule
    bool cancel; // the test cancels the request before releasing it
};

class FxRuleTest : public FxTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(FxRuleTest, BrokenDriverIsCaught) {
    const RuleCase &c = GetParam();
    expect_clean_ = false;
    g_Fxt.Fault = c.fault;
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    wk::AsyncIo *io = wk::io_control_async(file, c.code, nullptr, 0, 0);
    if (c.cancel) {
        wk::io_cancel(io);
        ULONG returned = 0;
        wk::io_control(file, IOCTL_FXT_RELEASE, nullptr, 0, nullptr, 0, &returned);
    }
    wk::io_wait(io, 200);
    for (int i = 0; i < 2000 && fxt_stat(g_Fxt.Stats.TimerTicks) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the periodic timer has run
    }
    wk::drain_deferred_work();
    if (c.rule == FxRuleRequestLeakedAtRemoval) {
        remove_device(); // the leak shows at removal, which gives the request back cancelled
        EXPECT_TRUE(wk::io_wait(io, 1000));
        EXPECT_EQ(wk::io_status(io), STATUS_CANCELLED);
    }
    EXPECT_GE(FxVerifierCount(c.rule), 1u)
        << FxVerifierRuleName(c.rule) << "; last: " << FxVerifierLastText();
    // Removal takes back what a broken driver still holds; the handle closes after it.
    remove_device();
    wk::io_release(io);
    wk::io_close(file);
    wk::clear_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FxRuleTest,
    ::testing::Values(
        RuleCase{FxtFaultDoubleCompletion, FxRuleDoubleCompletion, IOCTL_FXT_PING, false},
        RuleCase{FxtFaultCompleteCancelable, FxRuleCompleteWhileCancelable, IOCTL_FXT_PARK, false},
        RuleCase{FxtFaultCompleteCancelOwned, FxRuleCompleteOwnedByCancel, IOCTL_FXT_PARK, true},
        RuleCase{FxtFaultLeakAtRemoval, FxRuleRequestLeakedAtRemoval, IOCTL_FXT_PARK, false},
        RuleCase{FxtFaultPassiveAtDispatch, FxRulePassiveCallAtDispatch, IOCTL_FXT_PING, false}),
    [](const ::testing::TestParamInfo<RuleCase> &info) {
        std::string name = FxVerifierRuleName(info.param.rule);
        for (auto &ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

TEST_F(FxTest, PassiveOperationInSerializedCallbackIsCaught) {
    expect_clean_ = false;
    start_root_device();
    wk::File *file = open_port();
    ASSERT_NE(file, nullptr);
    ULONG returned = 0;
    EXPECT_EQ(wk::io_control(file, IOCTL_FXT_REGISTRY, nullptr, 0, nullptr, 0, &returned),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(FxVerifierCount(FxRulePassiveCallAtDispatch), 1u);
    EXPECT_EQ(wk::io_close(file), STATUS_SUCCESS);
}
