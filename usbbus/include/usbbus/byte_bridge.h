// A byte-stream bridge between a simulated device's bulk pipe pair and a host file descriptor (a
// pty master or a socket), so that a real program can sit at the device's end of the link.
//
// Bytes the host sends on bulk OUT are written to the descriptor in order; bytes read from the
// descriptor are queued on bulk IN. Both directions are flow-controlled: while the descriptor does
// not take bytes, the device holds bulk-OUT transfers back (as a device that NAKs), and the bridge
// stops reading the descriptor while the bulk-IN queue is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "usbbus/sim_device.h"

namespace usbsim {

class ByteBridge {
  public:
    // Bytes waiting on bulk IN before the bridge stops reading the descriptor, and bulk-OUT bytes
    // the device keeps before it refuses further transfers.
    static constexpr uint32_t kInHighWater = 256 * 1024;
    static constexpr uint32_t kOutLimit = 64 * 1024;

    ByteBridge() = default;
    ByteBridge(const ByteBridge &) = delete;
    ByteBridge &operator=(const ByteBridge &) = delete;
    ~ByteBridge() { stop(); }

    // Starts the bridge thread on fd (which it does not own; it is made non-blocking while
    // bridged). False if already running or the wake-up pipe cannot be made.
    bool start(PSIMUSB_DEVICE device, int fd, uint8_t in_endpoint, uint8_t out_endpoint);
    // Stops and joins the thread; bytes in flight towards the descriptor are written first as far
    // as it takes them within a second.
    void stop();
    bool running() const { return thread_.joinable(); }
    // Something changed on the device (called from its completion pass).
    void wake();

    uint64_t bytes_to_fd() const { return to_fd_.load(); }
    uint64_t bytes_from_fd() const { return from_fd_.load(); }

  private:
    void run();

    PSIMUSB_DEVICE device_ = nullptr;
    int fd_ = -1;
    int fd_flags_ = 0;
    std::mutex wake_mutex_; // wake() may come from the device's completion pass at any time
    int wake_[2] = {-1, -1};
    uint8_t in_ = 0x80;
    uint8_t out_ = 0x00;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> to_fd_{0};
    std::atomic<uint64_t> from_fd_{0};
    std::thread thread_;
};

} // namespace usbsim
