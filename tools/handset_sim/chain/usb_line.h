// A station's line of handsets through one port driver: the driver loaded once on the kernel stand-in
// (the framework stand-in too for tallicom), and any number of simulated handsets plugged into it, each
// with its USB device's bulk pipes bridged to a pty of its own (whose slave is that handset's serial
// device) and its own COM port, named as the class installer names them (COM7, COM8, ...).
//
//   station ──COM7──┐                ┌── device ──pty──> testagent (handset 1)
//   station ──COM8──┼── one driver ──┼── device ──pty──> testagent (handset 2)
//   station ──COM9──┘                └── device ──pty──> testagent (handset 3)
#pragma once

#include "port_channel.h"
#include "station_link.h"

#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace handset_sim {

class UsbLine {
  public:
    // The port name of the line's n-th handset (0 is COM7).
    static std::string port_name(size_t index);

    // Loads `driver` through `entry` on a freshly reset kernel stand-in. `settings` go into every
    // plugged device's hardware key beside PortName (REG_DWORD values of the driver).
    static std::unique_ptr<UsbLine> load(const std::string &driver, wk::DriverEntryRoutine entry,
                                         const std::vector<std::pair<std::string, uint32_t>> &settings,
                                         std::string *error);
    UsbLine(const UsbLine &) = delete;
    UsbLine &operator=(const UsbLine &) = delete;
    ~UsbLine();

    // Plugs handset `index` (the device the driver serves, PortName port_name(index)) and links a new
    // pty's slave at tty_link, bridged to its bulk pipes. False, with the reason, when it could not; the
    // slot must be free (never plugged, or unplugged since).
    bool plug(size_t index, const std::string &tty_link, std::string *error);
    // The station's link on handset `index`'s COM port (opened, 115200 8N1, time-outs, mask, purge).
    std::unique_ptr<station::Link> open_link(size_t index, std::string *error);
    usbsim::Device *device(size_t index);
    // Reads and writes of the station on that port that failed with a transfer error and were retried.
    comport::TransferErrors transfer_errors(size_t index);
    // The cable of handset `index` is pulled: its transfers fail and the driver sees a surprise removal;
    // the removal itself follows in unplug(), after the station has closed its handle.
    void pull_cable(size_t index);
    // After the station's link on it is gone: handset `index` is removed (the pulled cable's removal or
    // a surprise removal and removal) and its pty closed. What failed, one line each.
    std::vector<std::string> unplug(size_t index);
    // The station sleeps and wakes again: every plugged device goes to sleep, then back to work.
    std::vector<std::string> sleep_and_wake();
    // Rule violations the stand-ins recorded since the last call, one line each.
    std::vector<std::string> take_violations();

    // Every handset unplugged, the driver unloaded, the bus driver too. What the stand-ins found wrong
    // (rule violations, pool left), one line each; empty when nothing.
    std::vector<std::string> finish();

  private:
    struct Handset {
        std::unique_ptr<usbsim::Device> device;
        comport::TransferErrors transfer_errors;
        int master_fd = -1;
        int slave_fd = -1;
        std::string tty_link;
        std::atomic<bool> pulled{false};
    };
    UsbLine() = default;
    Handset *slot(size_t index);

    std::string driver_name_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::pair<std::string, uint32_t>> settings_;
    // Plugging, removal and power transitions, one at a time (a session may take long ones).
    std::mutex pnp_lock_;
    // The slot table itself, held briefly: the slots change only between one handset's sessions (plug,
    // unplug) while sessions on other handsets use theirs, so each lives on its own allocation.
    std::mutex slots_lock_;
    std::vector<std::unique_ptr<Handset>> handsets_;
    bool finished_ = false;
};

} // namespace handset_sim
