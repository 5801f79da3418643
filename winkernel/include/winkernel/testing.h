// GoogleTest support for code running on the kernel stand-in: a fixture that starts every test
// from a clean kernel and fails the test when a platform rule was broken during it.
#pragma once

#include "winkernel/harness.h"

#include <gtest/gtest.h>

namespace wk {

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override { wk::reset(); }
    void TearDown() override {
        EXPECT_EQ(wk::violation_count(), 0u) << "platform rules were broken:\n" << wk::violations_report();
        wk::clear_violations();
    }
};

} // namespace wk

#define WK_EXPECT_NO_VIOLATIONS() EXPECT_EQ(wk::violation_count(), 0u) << wk::violations_report()
