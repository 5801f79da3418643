#include "usb_chain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace handset_sim {

namespace {

std::string hex_status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// The device each driver serves: brevicom the CDC shape (it takes the data interface's bulk pair),
// tallicom a one-interface device of its accepted list (it does not start on the CDC shape).
const char *device_of(const std::string &driver) {
    return driver == "tallicom" ? "vendor" : "cdc";
}

} // namespace

std::unique_ptr<UsbChain> UsbChain::start(const std::string &driver, wk::DriverEntryRoutine entry,
                                          const std::string &tty_link,
                                          const std::vector<std::pair<std::string, uint32_t>> &settings,
                                          std::string *error) {
    std::unique_ptr<UsbChain> chain(new UsbChain());
    chain->driver_name_ = driver;
    wk::reset();
    wk::set_violation_echo(false); // finish() reports them with the session's result
    NTSTATUS status = wk::load_driver(driver, entry, &chain->driver_);
    if (!NT_SUCCESS(status)) {
        *error = driver + " did not load: DriverEntry returned " + hex_status(status);
        return nullptr;
    }
    chain->device_ = usbsim::Device::create(device_of(driver));
    if (!chain->device_) {
        *error = std::string("the USB bus stand-in has no device ") + device_of(driver);
        return nullptr;
    }
    status = chain->device_->attach();
    if (!NT_SUCCESS(status)) {
        *error = "the simulated handset could not be attached: " + hex_status(status);
        return nullptr;
    }
    std::string key = wk::device_hardware_key_path(chain->device_->pdo());
    wk::reg_create_key(key);
    wk::reg_set_string(key, "PortName", kPortName);
    for (const auto &[name, value] : settings)
        wk::reg_set_dword(key, name, value);
    usbsim::PlugResult plugged = chain->device_->plug(chain->driver_);
    if (!NT_SUCCESS(plugged.add) || !NT_SUCCESS(plugged.start)) {
        *error = driver + " did not start on the simulated handset: add " + hex_status(plugged.add) +
                 ", start " + hex_status(plugged.start);
        return nullptr;
    }

    chain->master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *slave = nullptr;
    if (chain->master_fd_ < 0 || grantpt(chain->master_fd_) != 0 || unlockpt(chain->master_fd_) != 0 ||
        (slave = ptsname(chain->master_fd_)) == nullptr) {
        *error = std::string("cannot make a pty: ") + std::strerror(errno);
        return nullptr;
    }
    // The slave stays open (raw) so that the pty lives between the agent's opens and echoes nothing.
    chain->slave_fd_ = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (chain->slave_fd_ < 0 || tcgetattr(chain->slave_fd_, &t) != 0) {
        *error = std::string("cannot open the pty slave: ") + std::strerror(errno);
        return nullptr;
    }
    cfmakeraw(&t);
    tcsetattr(chain->slave_fd_, TCSANOW, &t);
    ::unlink(tty_link.c_str());
    if (::symlink(slave, tty_link.c_str()) != 0) {
        *error = "cannot link " + tty_link + ": " + std::strerror(errno);
        return nullptr;
    }
    chain->tty_link_ = tty_link;
    if (!chain->device_->bridge(chain->master_fd_)) {
        *error = "cannot bridge the device's bulk pipes to the pty";
        return nullptr;
    }
    return chain;
}

UsbChain::~UsbChain() {
    finish();
}

std::unique_ptr<station::Link> UsbChain::open_link(std::string *error) {
    std::unique_ptr<comport::PortChannel> channel =
        comport::PortChannel::open(kPortName, &transfer_errors_, error);
    if (!channel)
        return nullptr;
    return station::Link::open_channel(std::move(channel));
}

void UsbChain::pull_cable() {
    if (pulled_ || !device_)
        return;
    pulled_ = true;
    device_->pull_cable();
}

std::vector<std::string> UsbChain::finish() {
    std::vector<std::string> problems;
    if (finished_)
        return problems;
    finished_ = true;
    if (device_) {
        device_->unbridge();
        if (pulled_) {
            NTSTATUS removed = device_->finish_removal();
            if (!NT_SUCCESS(removed))
                problems.push_back("the removal after the pulled cable failed: " + hex_status(removed));
        } else if (device_->plugged()) {
            usbsim::UnplugResult gone = device_->unplug();
            if (!NT_SUCCESS(gone.surprise) || !NT_SUCCESS(gone.remove))
                problems.push_back("unplugging failed: surprise removal " + hex_status(gone.surprise) +
                                   ", removal " + hex_status(gone.remove));
        }
        device_.reset();
    }
    if (driver_ != nullptr) {
        // Unloading reports what the driver left behind (devices, links, threads, pool) as violations.
        NTSTATUS unloaded = wk::unload_driver(driver_);
        driver_ = nullptr;
        if (!NT_SUCCESS(unloaded))
            problems.push_back(driver_name_ + " did not unload: " + hex_status(unloaded));
    }
    usbsim::unload_bus_driver();
    for (const wk::Violation &v : wk::take_violations())
        problems.push_back("rule violation " + v.rule + ": " + v.detail + " (" + v.where + ")");
    if (!tty_link_.empty())
        ::unlink(tty_link_.c_str());
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    if (master_fd_ >= 0)
        ::close(master_fd_);
    slave_fd_ = master_fd_ = -1;
    return problems;
}

} // namespace handset_sim
