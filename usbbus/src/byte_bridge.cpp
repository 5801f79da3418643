// The byte-stream bridge thread.
#include "usbbus/byte_bridge.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace usbsim {

namespace {

// A socket whose peer has gone must not raise SIGPIPE in the test or tool that bridges it.
ssize_t write_some(int fd, const uint8_t *data, size_t length) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
        n = write(fd, data, length);
    }
    return n;
}

uint32_t queued_in(PSIMUSB_DEVICE device, uint8_t endpoint) {
    SIMUSB_ENDPOINT_STATS stats{};
    if (!NT_SUCCESS(SimUsbEndpointStats(device, endpoint, &stats))) {
        return 0;
    }
    return stats.Queued;
}

} // namespace

bool ByteBridge::start(PSIMUSB_DEVICE device, int fd, uint8_t in_endpoint, uint8_t out_endpoint) {
    if (running() || device == nullptr || fd < 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
            wake_[0] = wake_[1] = -1;
            return false;
        }
    }
    device_ = device;
    fd_ = fd;
    in_ = SimUsbResolveEndpoint(device, in_endpoint | 0x80);
    out_ = SimUsbResolveEndpoint(device, out_endpoint & 0x7F);
    fd_flags_ = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fd_flags_ | O_NONBLOCK);
    SimUsbSetOutLimit(device, kOutLimit);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ByteBridge::stop() {
    if (!running()) {
        return;
    }
    stop_ = true;
    wake();
    thread_.join();
    SimUsbSetOutLimit(device_, 0);
    fcntl(fd_, F_SETFL, fd_flags_);
    std::lock_guard<std::mutex> lock(wake_mutex_);
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void ByteBridge::wake() {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1); // a full pipe already means "wake up"
    }
}

void ByteBridge::run() {
    std::vector<uint8_t> pending; // bytes taken from the device, not yet written to fd
    size_t written = 0;
    std::vector<uint8_t> chunk(64 * 1024);
    bool fd_gone = false; // the far end closed (a pty master reads EIO then)
    auto drain_deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (stop_ && drain_deadline == std::chrono::steady_clock::time_point::max()) {
            drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        // Device to descriptor.
        if (written == pending.size() && out_ != 0xFF) {
            pending.resize(chunk.size());
            ULONG zlps = 0;
            ULONG n = SimUsbTakeOut(device_, out_, pending.data(), (ULONG)pending.size(), &zlps);
            pending.resize(n);
            written = 0;
        }
        while (written < pending.size()) {
            ssize_t n = write_some(fd_, pending.data() + written, pending.size() - written);
            if (n > 0) {
                written += (size_t)n;
                to_fd_ += (uint64_t)n;
                continue;
            }
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                written = pending.size(); // a socket whose peer has gone takes nothing ever again
            }
            break; // EAGAIN: wait for room; other errors: keep the bytes and retry later
        }
        bool out_idle = written == pending.size();
        if (stop_ && (out_idle || std::chrono::steady_clock::now() >= drain_deadline)) {
            return;
        }
        // Descriptor to device, while the bulk-IN queue has room.
        bool room = in_ != 0xFF && !fd_gone && queued_in(device_, in_) < kInHighWater;
        if (room) {
            ssize_t n = read(fd_, chunk.data(), chunk.size());
            if (n > 0) {
                if (NT_SUCCESS(SimUsbSendIn(device_, in_, chunk.data(), (ULONG)n))) {
                    from_fd_ += (uint64_t)n;
                }
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                fd_gone = true;
            }
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, 0, 0}};
        if (room) {
            fds[1].events |= POLLIN;
        }
        if (!out_idle) {
            fds[1].events |= POLLOUT;
        }
        // A closed far end or a full bulk-IN queue is rechecked every few milliseconds; bulk-OUT
        // data and shutdown arrive through the wake-up pipe.
        int timeout = (fd_gone || !room) ? 5 : 100;
        if (poll(fds, fds[1].events != 0 ? 2 : 1, timeout) > 0) {
            if (fds[0].revents & POLLIN) {
                char drain[256];
                while (read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) {
                fd_gone = false;
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                poll(nullptr, 0, 5); // nobody at the far end: do not spin
            }
        } else if (fd_gone) {
            // A pty whose other side was closed and reopened reads again.
            fd_gone = false;
        }
    }
}

} // namespace usbsim
