// Scenario scripts name the built-in devices and rely on their shapes, and on either driver
// binding to them by default; a change in the catalogue that breaks that shows here first.
#include "device_listing.h"
#include "usbbus/device_spec.h"
#include "usbcomm_accepted.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Endpoints of every interface setting as text, e.g. "0.0:83i16 | 1.0:81b512 02b512".
std::string shape(const usbsim::DeviceSpec &spec) {
    std::string out;
    for (const usbsim::InterfaceSpec &iface : spec.interfaces) {
        if (!out.empty()) {
            out += " | ";
        }
        out += std::to_string(iface.number) + "." + std::to_string(iface.alternate) + ":";
        for (size_t i = 0; i < iface.endpoints.size(); i++) {
            const usbsim::EndpointSpec &ep = iface.endpoints[i];
            char text[32];
            std::snprintf(text, sizeof text, "%s%02x%c%u", i == 0 ? "" : " ", ep.address,
                          ep.type == usbsim::EndpointType::Bulk        ? 'b'
                          : ep.type == usbsim::EndpointType::Interrupt ? 'i'
                                                                       : '?',
                          ep.max_packet);
            out += text;
        }
    }
    return out;
}

TEST(BuiltinDevices, TheNamedShapesScriptsDependOn) {
    struct Case {
        const char *name;
        const char *shape;
    };
    const Case cases[] = {
        {"cdc", "0.0:83i16 | 1.0:81b512 02b512"},
        {"cdc64", "0.0:83i16 | 1.0:81b64 02b64"},
        {"altset", "0.0: | 0.1:81b512 02b512"},
        {"vendor", "0.0:82b512 01b512"},
        {"onebulk", "0.0:81b512"},
        {"nopipes", "0.0:"},
        {"manypipes", "0.0:81b512 01b512 82b512 02b512 83b512 03b512 84b512 04b512 85b512"},
    };
    for (const Case &c : cases) {
        std::optional<usbsim::DeviceSpec> spec = usbsim::find_builtin(c.name);
        ASSERT_TRUE(spec.has_value()) << c.name;
        EXPECT_EQ(shape(*spec), c.shape) << c.name;
    }
    std::optional<usbsim::DeviceSpec> many = usbsim::find_builtin("manyifaces");
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->interfaces.size(), 16u);
    std::optional<usbsim::DeviceSpec> hostile = usbsim::find_builtin("hostile");
    ASSERT_TRUE(hostile.has_value());
    EXPECT_FALSE(hostile->raw_config.empty()) << "hostile serves its own lying bytes";
}

TEST(BuiltinDevices, EveryBuiltInDeviceCarriesTheFirstPairTallicomAccepts) {
    for (const usbsim::DeviceSpec &spec : usbsim::builtin_devices()) {
        EXPECT_EQ(AcceptedDeviceEntry(spec.vendor_id, spec.product_id), AcceptedDevices[0]) << spec.name;
    }
}

TEST(BuiltinDevices, TheListingShowsEveryDeviceWithItsSummaryIdsAndDescriptorBytes) {
    std::string listing = winsim::builtin_device_listing();
    for (const usbsim::DeviceSpec &spec : usbsim::builtin_devices()) {
        std::string header = spec.name + ": " + spec.summary + "\n  device: vid 3d5a pid 0101 ";
        EXPECT_NE(listing.find(header), std::string::npos) << spec.name;
    }
    EXPECT_NE(listing.find("  configuration descriptor: 0902"), std::string::npos);
}

} // namespace
