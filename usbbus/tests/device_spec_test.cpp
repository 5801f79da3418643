// The built-in devices keep the shapes scenario scripts depend on, and descriptors are built as
// the USB layouts say.
#include "usbbus/device_spec.h"

#include <gtest/gtest.h>

namespace usbsim {
namespace {

struct Endpoint {
    uint8_t iface;
    uint8_t alternate;
    uint8_t address;
    uint8_t type; // 2 bulk, 3 interrupt
    uint16_t packet;
};

// Reads back every endpoint of a well-formed configuration with the interface it belongs to.
std::vector<Endpoint> endpoints_of(const std::vector<uint8_t> &c, int *interfaces, int *declared_interfaces) {
    std::vector<Endpoint> out;
    *interfaces = 0;
    *declared_interfaces = c.size() >= 9 ? c[4] : -1;
    uint8_t iface = 0xFF;
    uint8_t alternate = 0;
    for (size_t at = c[0]; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == 0x04) {
            iface = c[at + 2];
            alternate = c[at + 3];
            ++*interfaces;
        } else if (c[at + 1] == 0x05) {
            out.push_back({iface, alternate, c[at + 2], static_cast<uint8_t>(c[at + 3] & 3),
                           static_cast<uint16_t>(c[at + 4] | (c[at + 5] << 8))});
        }
    }
    return out;
}

struct Shape {
    const char *name;
    int interface_descriptors;
    int declared_interfaces;
    std::vector<Endpoint> endpoints;
};

TEST(BuiltinDevices, KeepTheirFixedShapes) {
    const std::vector<Shape> shapes = {
        {"cdc", 2, 2, {{0, 0, 0x83, 3, 16}, {1, 0, 0x81, 2, 512}, {1, 0, 0x02, 2, 512}}},
        {"cdc64", 2, 2, {{0, 0, 0x83, 3, 16}, {1, 0, 0x81, 2, 64}, {1, 0, 0x02, 2, 64}}},
        {"altset", 2, 1, {{0, 1, 0x81, 2, 512}, {0, 1, 0x02, 2, 512}}},
        {"vendor", 1, 1, {{0, 0, 0x82, 2, 512}, {0, 0, 0x01, 2, 512}}},
        {"onebulk", 1, 1, {{0, 0, 0x81, 2, 512}}},
        {"nopipes", 1, 1, {}},
        {"manyifaces", 16, 16, {{0, 0, 0x81, 2, 512}, {0, 0, 0x02, 2, 512}}},
        {"manypipes",
         1,
         1,
         {{0, 0, 0x81, 2, 512},
          {0, 0, 0x01, 2, 512},
          {0, 0, 0x82, 2, 512},
          {0, 0, 0x02, 2, 512},
          {0, 0, 0x83, 2, 512},
          {0, 0, 0x03, 2, 512},
          {0, 0, 0x84, 2, 512},
          {0, 0, 0x04, 2, 512},
          {0, 0, 0x85, 2, 512}}},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::optional<DeviceSpec> spec = find_builtin(shape.name);
        ASSERT_TRUE(spec.has_value());
        std::vector<uint8_t> config = build_config_descriptor(*spec);
        ASSERT_GE(config.size(), 9u);
        EXPECT_EQ(config[0], 9);
        EXPECT_EQ(config[1], 0x02);
        EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
        int interfaces = 0;
        int declared = 0;
        std::vector<Endpoint> got = endpoints_of(config, &interfaces, &declared);
        EXPECT_EQ(interfaces, shape.interface_descriptors);
        EXPECT_EQ(declared, shape.declared_interfaces);
        ASSERT_EQ(got.size(), shape.endpoints.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].iface, shape.endpoints[i].iface) << i;
            EXPECT_EQ(got[i].alternate, shape.endpoints[i].alternate) << i;
            EXPECT_EQ(got[i].address, shape.endpoints[i].address) << i;
            EXPECT_EQ(got[i].type, shape.endpoints[i].type) << i;
            EXPECT_EQ(got[i].packet, shape.endpoints[i].packet) << i;
        }
    }
}

TEST(BuiltinDevices, CarryTheDefaultIdsInTheirDeviceDescriptor) {
    for (const DeviceSpec &spec : builtin_devices()) {
        SCOPED_TRACE(spec.name);
        std::vector<uint8_t> d = build_device_descriptor(spec);
        ASSERT_EQ(d.size(), 18u);
        EXPECT_EQ(d[0], 18);
        EXPECT_EQ(d[1], 0x01);
        EXPECT_EQ(d[8] | (d[9] << 8), kDefaultVendorId);
        EXPECT_EQ(d[10] | (d[11] << 8), kDefaultProductId);
        EXPECT_EQ(d[17], 1); // one configuration
    }
}

TEST(BuiltinDevices, HostileConfigurationLiesInAllThreeWays) {
    std::vector<uint8_t> c = build_config_descriptor(*find_builtin("hostile"));
    // The total runs past the bytes the device has.
    EXPECT_GT(c[2] | (c[3] << 8), static_cast<int>(c.size()));
    // Somewhere after the header: a descriptor of length 0, and after it one that runs off the end.
    size_t zero = 0;
    for (size_t at = 9; at < c.size(); at++) {
        if (c[at] == 0 && at + 1 < c.size() && c[at + 1] == 0x04) {
            zero = at;
            break;
        }
    }
    ASSERT_NE(zero, 0u);
    size_t runaway = zero + 9;
    ASSERT_LT(runaway + 1, c.size());
    EXPECT_EQ(c[runaway + 1], 0x05);
    EXPECT_GT(runaway + c[runaway], c.size());
}

TEST(BuiltinDevices, NamesAreUniqueAndUnknownNamesAreRefused) {
    const std::vector<DeviceSpec> &all = builtin_devices();
    for (size_t i = 0; i < all.size(); i++) {
        for (size_t j = i + 1; j < all.size(); j++) {
            EXPECT_NE(all[i].name, all[j].name);
        }
    }
    EXPECT_FALSE(find_builtin("no-such-device").has_value());
    EXPECT_FALSE(find_builtin("").has_value());
}

TEST(Descriptors, StringDescriptorsAreUtf16WithTheLanguageListFirst) {
    DeviceSpec spec;
    spec.product = "AB";
    spec.serial = "";
    EXPECT_EQ(build_string_descriptor(spec, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(build_string_descriptor(spec, 2), (std::vector<uint8_t>{6, 3, 'A', 0, 'B', 0}));
    EXPECT_TRUE(build_string_descriptor(spec, 3).empty());
    EXPECT_TRUE(build_string_descriptor(spec, 9).empty());
    // The serial index is 0 in the device descriptor when there is no serial string.
    EXPECT_EQ(build_device_descriptor(spec)[16], 0);
}

TEST(Descriptors, DescribeListsEveryDescriptorAndStopsAtALie) {
    std::string cdc = describe(*find_builtin("cdc"));
    EXPECT_NE(cdc.find("interface 1 alternate 0: class 0a"), std::string::npos) << cdc;
    EXPECT_NE(cdc.find("endpoint 83: interrupt IN, 16-byte packets"), std::string::npos) << cdc;
    EXPECT_NE(cdc.find("endpoint 02: bulk OUT, 512-byte packets"), std::string::npos) << cdc;
    EXPECT_NE(cdc.find("configuration descriptor: 09024300"), std::string::npos) << cdc;
    std::string hostile = describe(*find_builtin("hostile"));
    EXPECT_NE(hostile.find("claims length 0"), std::string::npos) << hostile;
    // Long summaries are kept whole.
    DeviceSpec wordy = *find_builtin("vendor");
    wordy.summary = std::string(300, 'w') + "!";
    EXPECT_EQ(describe(wordy).rfind("vendor: " + wordy.summary + "\n", 0), 0u);
}

} // namespace
} // namespace usbsim
