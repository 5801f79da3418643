// Ports on simulated USB devices of the USB bus stand-in: plugged with a PortName and a setup
// class, driven through the Plug and Play manager, and taken down before the driver unloads.
#pragma once

#include "brevicom_fixture.h"

#include "usbbus/usbbus.h"

#include <memory>
#include <string>
#include <vector>

namespace vcomtest {

class SimPortTest : public BrevicomTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A built-in device attached with PortName = port (none when empty) and the setup class,
    // then added; started too when `start`. The add and start statuses go to *add and *start.
    usbsim::Device *Plug(const std::string &device, const std::string &port = "COM7", bool start = true,
                         const std::string &setup_class = "Ports", NTSTATUS *add = nullptr,
                         NTSTATUS *started = nullptr);
    // Surprise removal as when the cable is pulled; the removal itself follows with FinishRemoval
    // (after the last handle is closed).
    NTSTATUS PullCable(usbsim::Device *device);
    NTSTATUS FinishRemoval(usbsim::Device *device);

    PVCOM_DEVICE_EXTENSION RecordOf(usbsim::Device *device) { return VCOMDEV_Record(Top(device->pdo())); }
    // Class and vendor requests the device saw since the last look.
    std::vector<usbsim::ControlRequest> ClassRequests(usbsim::Device *device) {
        return device->controls(false);
    }

    std::vector<std::unique_ptr<usbsim::Device>> devices_;
};

// The link's target, or "" when there is no such link.
std::string link_target(const std::string &link);
// The SERIALCOMM entries as "name=data" lines, sorted.
std::vector<std::string> serial_map();

} // namespace vcomtest
