#include "agent_fixture.h"

#include "run_bits.h"

#include <cstdio>

Bytes make_frame(uint8_t main_cmd, uint8_t sub_cmd, const Bytes &payload) {
    uint16_t len = static_cast<uint16_t>(8 + payload.size());
    Bytes f(payload.size() + 10, 0);
    f[0] = 0x7E;
    f[5] = static_cast<uint8_t>(len & 0xFF);
    f[6] = static_cast<uint8_t>(len >> 8);
    f[7] = main_cmd;
    f[8] = sub_cmd;
    for (size_t i = 0; i < payload.size(); ++i)
        f[9 + i] = payload[i];
    f.back() = 0x7E;
    return f;
}

std::vector<Frame> split_frames(const Bytes &stream) {
    std::vector<Frame> frames;
    size_t i = 0;
    while (i < stream.size()) {
        if (stream[i] != 0x7E || i + 9 > stream.size()) {
            ++i;
            continue;
        }
        size_t len = stream[i + 5] | (stream[i + 6] << 8);
        if (len < 8 || i + len + 2 > stream.size() || stream[i + len + 1] != 0x7E) {
            ++i;
            continue;
        }
        Frame f;
        f.main_cmd = stream[i + 7];
        f.sub_cmd = stream[i + 8];
        f.payload.assign(stream.begin() + static_cast<long>(i) + 9, stream.begin() + static_cast<long>(i + len) + 1);
        f.raw.assign(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + len) + 2);
        frames.push_back(f);
        i += len + 2;
    }
    return frames;
}

std::string hex(const Bytes &bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof(b), "%02X ", v);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

void AgentTest::SetUp() {
    hs::set_backend(&fake);
    port = &fake.add_stream("/dev/ttyS1");
    pass_bits = 0;
    recv_bits = 0;
}

void AgentTest::TearDown() { hs::set_backend(nullptr); }
