// Running one command on the fake handset, as the listener would, and reading back what the station received.
#pragma once

#include "agent_fixture.h"
#include "cmd_interface.h"
#include "cmd_listener.h"

#include <cstdint>
#include <string>
#include <vector>

class CommandTest : public AgentTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A listener with only what commands use: the serial port and the trace parcel. No commands are
    // registered and no loop runs, so a test creates exactly the command it examines.
    CmdListener *listener = nullptr;

    // Runs the command once and returns the frames the station has received from it (waits up to `frames`).
    std::vector<Frame> run(CmdInterface *cmd, size_t frames = 1);
    // The result codes of the frames with sub cmd `id`, in order.
    static std::vector<uint32_t> codes(const std::vector<Frame> &frames, int id);
    std::vector<Frame> take_frames(size_t frames, int wait_ms = 2000);
    bool pass_bit(int id) const;
    bool wait_log(const std::string &text, size_t count = 1, int real_ms = 3000);

  private:
    Bytes pending_;
};
