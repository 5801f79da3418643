#include "group_fixture.h"

#include "run_bits.h"

#include <chrono>
#include <fcntl.h>
#include <thread>

void CommandTest::SetUp() {
    AgentTest::SetUp();
    listener = new CmdListener();
    listener->fd = hs::open("/dev/ttyS1", O_RDWR);
    listener->trace_parcel = parcel_create();
    parcel_set_main_cmd(listener->trace_parcel, kMainCmdTest);
    parcel_set_sub_cmd(listener->trace_parcel, kSubCmdTrace);
}

void CommandTest::TearDown() {
    parcel_destroy(listener->trace_parcel);
    hs::close(listener->fd);
    delete listener;
    AgentTest::TearDown();
}

std::vector<Frame> CommandTest::take_frames(size_t frames, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        Bytes more = port->take(0, 5);
        pending_.insert(pending_.end(), more.begin(), more.end());
        std::vector<Frame> got = split_frames(pending_);
        if (got.size() >= frames || std::chrono::steady_clock::now() >= deadline) {
            pending_.clear();
            return got;
        }
    }
}

std::vector<Frame> CommandTest::run(CmdInterface *cmd, size_t frames) {
    Parcel *received = parcel_create();
    cmd->execute(cmd, received);
    parcel_destroy(received);
    return take_frames(frames);
}

std::vector<uint32_t> CommandTest::codes(const std::vector<Frame> &frames, int id) {
    std::vector<uint32_t> out;
    for (const Frame &f : frames) {
        if (f.main_cmd != kMainCmdTest || f.sub_cmd != id || f.payload.size() != 4)
            continue;
        out.push_back(f.payload[0] | (f.payload[1] << 8) | (f.payload[2] << 16) |
                      (static_cast<uint32_t>(f.payload[3]) << 24));
    }
    return out;
}

bool CommandTest::pass_bit(int id) const {
    return (pass_bits >> id) & 1u;
}

bool CommandTest::wait_log(const std::string &text, size_t count, int real_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (fake.log_count(text) < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
