// Test main of the tests that run the bus on the kernel stand-in.
//
// Once a kernel timer has been set, the stand-in's timer service cannot be destroyed at process
// exit (its destructor waits on a condition its thread still sleeps on), so the process leaves
// without running static destructors once the tests have run and reported.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
