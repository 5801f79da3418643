// The chain from the station to the agent through a port driver, for one handset: the driver loaded on
// the kernel stand-in (the framework stand-in too for tallicom), the simulated handset's USB device plugged
// in with its bulk pipes bridged to a pty, whose slave is the agent's serial device; the station opens the
// driver's COM port through the comm layer. A line of one (see UsbLine).
//
//   station ──comm calls──> COM7 (driver) ──bulk OUT/IN──> device ──pty──> testagent on /dev/ttyS1
#pragma once

#include "usb_line.h"

#include <memory>
#include <string>
#include <vector>

namespace handset_sim {

class UsbChain {
  public:
    static constexpr const char *kPortName = "COM7";

    // Loads `driver` through `entry`, plugs the device the driver serves (brevicom: the CDC shape,
    // tallicom: the vendor shape it accepts) with PortName COM7, and links a new pty's slave at
    // tty_link, bridged to the device's bulk pipes. Nothing on failure, with the reason in *error.
    // `settings` go into the device's hardware key beside PortName (REG_DWORD values of the driver).
    static std::unique_ptr<UsbChain> start(const std::string &driver, wk::DriverEntryRoutine entry,
                                           const std::string &tty_link,
                                           const std::vector<std::pair<std::string, uint32_t>> &settings,
                                           std::string *error);
    UsbChain(const UsbChain &) = delete;
    UsbChain &operator=(const UsbChain &) = delete;

    // The station's link on the driver's COM port (opened, 115200 8N1, time-outs, mask, purge).
    std::unique_ptr<station::Link> open_link(std::string *error) { return line_->open_link(0, error); }
    usbsim::Device *device() { return line_->device(0); }
    // Reads and writes of the station that failed with a transfer error and were retried.
    comport::TransferErrors transfer_errors() { return line_->transfer_errors(0); }

    // The cable is pulled: transfers fail and the driver sees a surprise removal; the removal itself
    // follows in finish(), after the station has closed its handle.
    void pull_cable() { line_->pull_cable(0); }

    // After the station's link is gone: the removal, the driver unloaded, the bus driver too. Returns
    // what the stand-ins found wrong (rule violations, pool left), one line each; empty when nothing.
    std::vector<std::string> finish() { return line_->finish(); }

  private:
    explicit UsbChain(std::unique_ptr<UsbLine> line) : line_(std::move(line)) {}
    std::unique_ptr<UsbLine> line_;
};

} // namespace handset_sim
