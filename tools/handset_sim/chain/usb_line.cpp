#include "usb_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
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

std::string UsbLine::port_name(size_t index) {
    return "COM" + std::to_string(7 + index);
}

std::unique_ptr<UsbLine> UsbLine::load(const std::string &driver, wk::DriverEntryRoutine entry,
                                       const std::vector<std::pair<std::string, uint32_t>> &settings,
                                       std::string *error) {
    std::unique_ptr<UsbLine> line(new UsbLine());
    line->driver_name_ = driver;
    line->settings_ = settings;
    wk::reset();
    wk::set_violation_echo(false); // finish() reports them with the sessions' results
    NTSTATUS status = wk::load_driver(driver, entry, &line->driver_);
    if (!NT_SUCCESS(status)) {
        *error = driver + " did not load: DriverEntry returned " + hex_status(status);
        return nullptr;
    }
    return line;
}

UsbLine::~UsbLine() {
    finish();
}

UsbLine::Handset *UsbLine::slot(size_t index) {
    std::lock_guard<std::mutex> hold(slots_lock_);
    return index < handsets_.size() ? handsets_[index].get() : nullptr;
}

bool UsbLine::plug(size_t index, const std::string &tty_link, std::string *error) {
    std::lock_guard<std::mutex> pnp(pnp_lock_);
    Handset *slot = nullptr;
    {
        std::lock_guard<std::mutex> hold(slots_lock_);
        if (finished_ || driver_ == nullptr) {
            *error = "the driver is not loaded";
            return false;
        }
        if (index >= handsets_.size())
            handsets_.resize(index + 1);
        if (handsets_[index] && handsets_[index]->device) {
            *error = port_name(index) + " already has a handset";
            return false;
        }
        handsets_[index] = std::make_unique<Handset>();
        slot = handsets_[index].get();
    }
    Handset &h = *slot;
    h.device = usbsim::Device::create(device_of(driver_name_));
    if (!h.device) {
        *error = std::string("the USB bus stand-in has no device ") + device_of(driver_name_);
        return false;
    }
    NTSTATUS status = h.device->attach();
    if (!NT_SUCCESS(status)) {
        *error = "the simulated handset could not be attached: " + hex_status(status);
        h.device.reset();
        return false;
    }
    std::string key = wk::device_hardware_key_path(h.device->pdo());
    wk::reg_create_key(key);
    wk::reg_set_string(key, "PortName", port_name(index));
    for (const auto &[name, value] : settings_)
        wk::reg_set_dword(key, name, value);
    usbsim::PlugResult plugged = h.device->plug(driver_);
    if (!NT_SUCCESS(plugged.add) || !NT_SUCCESS(plugged.start)) {
        *error = driver_name_ + " did not start on the simulated handset at " + port_name(index) + ": add " +
                 hex_status(plugged.add) + ", start " + hex_status(plugged.start);
        h.device.reset();
        return false;
    }

    h.master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *slave = nullptr;
    if (h.master_fd < 0 || grantpt(h.master_fd) != 0 || unlockpt(h.master_fd) != 0 ||
        (slave = ptsname(h.master_fd)) == nullptr) {
        *error = std::string("cannot make a pty: ") + std::strerror(errno);
        return false;
    }
    // The slave stays open (raw) so that the pty lives between the agent's opens and echoes nothing.
    h.slave_fd = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (h.slave_fd < 0 || tcgetattr(h.slave_fd, &t) != 0) {
        *error = std::string("cannot open the pty slave: ") + std::strerror(errno);
        return false;
    }
    cfmakeraw(&t);
    tcsetattr(h.slave_fd, TCSANOW, &t);
    ::unlink(tty_link.c_str());
    if (::symlink(slave, tty_link.c_str()) != 0) {
        *error = "cannot link " + tty_link + ": " + std::strerror(errno);
        return false;
    }
    h.tty_link = tty_link;
    if (!h.device->bridge(h.master_fd)) {
        *error = "cannot bridge the device's bulk pipes to the pty";
        return false;
    }
    return true;
}

std::unique_ptr<station::Link> UsbLine::open_link(size_t index, std::string *error) {
    Handset *h = slot(index);
    if (h == nullptr || !h->device) {
        *error = port_name(index) + " has no handset";
        return nullptr;
    }
    std::unique_ptr<comport::PortChannel> channel =
        comport::PortChannel::open(port_name(index), &h->transfer_errors, error);
    if (!channel)
        return nullptr;
    return station::Link::open_channel(std::move(channel));
}

usbsim::Device *UsbLine::device(size_t index) {
    Handset *h = slot(index);
    return h != nullptr ? h->device.get() : nullptr;
}

comport::TransferErrors UsbLine::transfer_errors(size_t index) {
    Handset *h = slot(index);
    return h != nullptr ? h->transfer_errors : comport::TransferErrors{};
}

void UsbLine::pull_cable(size_t index) {
    Handset *h = slot(index);
    if (h == nullptr || !h->device || h->pulled)
        return;
    h->pulled = true;
    h->device->pull_cable();
}

std::vector<std::string> UsbLine::unplug(size_t index) {
    std::vector<std::string> problems;
    std::lock_guard<std::mutex> pnp(pnp_lock_);
    Handset *slot = this->slot(index);
    if (slot == nullptr)
        return problems;
    Handset &h = *slot;
    if (h.device) {
        h.device->unbridge();
        if (h.pulled) {
            NTSTATUS removed = h.device->finish_removal();
            if (!NT_SUCCESS(removed))
                problems.push_back(port_name(index) +
                                   ": the removal after the pulled cable failed: " + hex_status(removed));
        } else if (h.device->plugged()) {
            usbsim::UnplugResult gone = h.device->unplug();
            if (!NT_SUCCESS(gone.surprise) || !NT_SUCCESS(gone.remove))
                problems.push_back(port_name(index) + ": unplugging failed: surprise removal " +
                                   hex_status(gone.surprise) + ", removal " + hex_status(gone.remove));
        }
        h.device.reset();
    }
    if (!h.tty_link.empty())
        ::unlink(h.tty_link.c_str());
    if (h.slave_fd >= 0)
        ::close(h.slave_fd);
    if (h.master_fd >= 0)
        ::close(h.master_fd);
    std::lock_guard<std::mutex> hold(slots_lock_);
    handsets_[index].reset();
    return problems;
}

std::vector<std::string> UsbLine::sleep_and_wake() {
    std::vector<std::string> problems;
    // No handset comes or goes meanwhile; a cable may still be pulled.
    std::lock_guard<std::mutex> pnp(pnp_lock_);
    std::vector<Handset *> awake;
    {
        std::lock_guard<std::mutex> hold(slots_lock_);
        for (auto &h : handsets_)
            if (h && h->device && h->device->plugged() && !h->pulled && h->device->pdo() != nullptr)
                awake.push_back(h.get());
    }
    // The whole system goes down and comes back: every device's transition at once, as the power manager
    // sends them to devices that do not depend on one another. A device whose cable is pulled meanwhile
    // may refuse its transition, being on its way out.
    auto all_to = [&](SYSTEM_POWER_STATE state, const char *what) {
        std::vector<NTSTATUS> results(awake.size(), STATUS_SUCCESS);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < awake.size(); ++i)
            threads.emplace_back([&, i] {
                if (!awake[i]->pulled)
                    results[i] = wk::power_set_system(awake[i]->device->pdo(), state, PowerActionSleep);
            });
        for (std::thread &t : threads)
            t.join();
        for (size_t i = 0; i < awake.size(); ++i)
            if (!NT_SUCCESS(results[i]) && !awake[i]->pulled)
                problems.push_back(std::string("a device did not ") + what + ": " + hex_status(results[i]));
    };
    all_to(PowerSystemSleeping3, "go to sleep");
    all_to(PowerSystemWorking, "wake");
    return problems;
}

std::vector<std::string> UsbLine::take_violations() {
    std::vector<std::string> problems;
    for (const wk::Violation &v : wk::take_violations())
        problems.push_back("rule violation " + v.rule + ": " + v.detail + " (" + v.where + ")");
    return problems;
}

std::vector<std::string> UsbLine::finish() {
    std::vector<std::string> problems;
    if (finished_)
        return problems;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(slots_lock_);
        count = handsets_.size();
    }
    for (size_t i = 0; i < count; ++i)
        for (std::string &p : unplug(i))
            problems.push_back(std::move(p));
    std::lock_guard<std::mutex> pnp(pnp_lock_);
    finished_ = true;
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
    return problems;
}

} // namespace handset_sim
