// The rules an installation file of ours keeps, for a driver described by its profile: sections
// present and referenced, directives known, string tokens defined, the device ids those the driver
// accepts (every one of them), its image, framework version and settings with their defaults.
#pragma once

#include "inf_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inf_check {

struct DeviceId {
    uint16_t vendor = 0;
    uint16_t product = 0;
};

struct Setting {
    std::string name;
    uint32_t value = 0; // default, a 32-bit number
};

struct DriverProfile {
    std::string name;                      // the service
    std::string platform;                  // the models' decoration: NTamd64 or NTx86
    std::string image;                     // the kernel image the INF installs
    std::vector<DeviceId> accepted;        // the USB devices the driver binds to; the INF lists each of them
    std::string kmdf_version;              // the framework version the driver binds to; empty: no framework
    std::vector<Setting> device_settings;  // written into the device's hardware key
    std::vector<Setting> service_settings; // written into the driver's service key
};

// brevicom and tallicom, from the drivers' own constants.
std::optional<DriverProfile> driver_profile(const std::string &name);

// Every broken rule, one sentence each; empty when the file keeps them all.
std::vector<std::string> check_inf(const InfFile &inf, const DriverProfile &profile);

} // namespace inf_check
