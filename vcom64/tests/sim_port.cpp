#include "sim_port.h"

#include "usbbus/sim_bus.h"

#include <algorithm>

namespace vcomtest {

void SimPortTest::SetUp() {
    BrevicomTest::SetUp();
    Load();
}

void SimPortTest::TearDown() {
    devices_.clear(); // unplugs what is still plugged
    usbsim::unload_bus_driver();
    BrevicomTest::TearDown();
}

usbsim::Device *SimPortTest::Plug(const std::string &device, const std::string &port, bool start,
                                  const std::string &setup_class, NTSTATUS *add, NTSTATUS *started) {
    std::unique_ptr<usbsim::Device> dev = usbsim::Device::create(device);
    EXPECT_NE(dev, nullptr) << device;
    if (dev == nullptr)
        return nullptr;
    usbsim::PlugOptions options;
    options.class_name = setup_class;
    EXPECT_EQ(dev->attach(options), STATUS_SUCCESS);
    if (!port.empty())
        wk::reg_set_string(wk::device_hardware_key_path(dev->pdo()), "PortName", port);
    NTSTATUS added = dev->add_driver(driver_);
    if (add != nullptr)
        *add = added;
    else
        EXPECT_EQ(added, STATUS_SUCCESS) << device;
    if (start && NT_SUCCESS(added)) {
        NTSTATUS status = dev->start();
        if (started != nullptr)
            *started = status;
        else
            EXPECT_EQ(status, STATUS_SUCCESS) << device;
    }
    devices_.push_back(std::move(dev));
    return devices_.back().get();
}

NTSTATUS SimPortTest::PullCable(usbsim::Device *device) {
    SimBusMarkMissing(device->pdo());
    return wk::pnp_surprise_removal(device->pdo());
}

NTSTATUS SimPortTest::FinishRemoval(usbsim::Device *device) {
    PDEVICE_OBJECT pdo = device->pdo();
    NTSTATUS status = wk::pnp_remove(pdo);
    if (SimBusPdoRemoved(pdo)) {
        device->raw()->Pdo = nullptr;
        wk::pnp_delete_pdo(pdo);
    }
    return status;
}

std::string link_target(const std::string &link) {
    return wk::ns_link_target(link).value_or("");
}

std::vector<std::string> serial_map() {
    std::vector<std::string> lines;
    for (const std::string &name : wk::reg_value_names(wk::serialcomm_key_path()))
        lines.push_back(name + "=" + wk::reg_get_string(wk::serialcomm_key_path(), name).value_or("?"));
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace vcomtest
