// A fake handset for agent tests: the platform layer points at an in-memory handset with a serial port whose far
// end the test holds.
#pragma once

#include "fake_platform.h"
#include "parcel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A frame with the given main cmd, sub cmd and payload.
Bytes make_frame(uint8_t main_cmd, uint8_t sub_cmd, const Bytes &payload = {});

struct Frame {
    uint8_t main_cmd;
    uint8_t sub_cmd;
    Bytes payload;
    Bytes raw;
};

// Splits a byte stream from the agent into frames (the station side may reassemble; the agent does not).
std::vector<Frame> split_frames(const Bytes &stream);

std::string hex(const Bytes &bytes);

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    hs::fake::FakePlatform fake;
    hs::fake::StreamNode *port = nullptr;
};
