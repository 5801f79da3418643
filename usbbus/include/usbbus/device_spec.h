// Simulated USB devices described as data, and the descriptors built from a description.
//
// A DeviceSpec says what the device is (ids, interfaces with alternate settings, endpoints with
// types, directions and packet sizes) and how its data endpoints behave; build_device_descriptor
// and build_config_descriptor turn it into the bytes the bus serves. A spec with raw_config set
// serves those bytes unchanged, which is how malformed configurations are described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

// The ids the built-in devices carry unless told otherwise: the first pair the 32-bit driver
// accepts, so that either driver binds to every built-in device.
inline constexpr uint16_t kDefaultVendorId = 0x3D5A;
inline constexpr uint16_t kDefaultProductId = 0x0101;

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointSpec {
    uint8_t address = 0; // bit 7 set: IN
    EndpointType type = EndpointType::Bulk;
    uint16_t max_packet = 512;
    uint8_t interval = 0;
};

struct InterfaceSpec {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interface_class = 0xFF;
    uint8_t interface_subclass = 0;
    uint8_t interface_protocol = 0;
    std::vector<EndpointSpec> endpoints;
    std::vector<uint8_t> class_descriptors; // placed right after the interface descriptor
};

// What an endpoint does with data when nobody drives it from a test.
enum class DataMode : uint8_t {
    Record,   // bulk-out bytes are kept until read with received(); bulk-in serves what send() queued
    Loopback, // bulk-out bytes come back on the paired bulk-in endpoint
    Sink,     // bulk-out bytes are counted and dropped
    Source,   // bulk-in serves an endless counting pattern (byte n is n mod 251)
};

// A reply to an IN control request (class or vendor) with this bRequest.
struct ControlReply {
    uint8_t request = 0;
    std::vector<uint8_t> data;
};

// A bulk-out transfer that starts with `match` queues `reply` on the bulk-in endpoint.
struct ScriptedReply {
    std::vector<uint8_t> match;
    std::vector<uint8_t> reply;
};

struct DeviceSpec {
    std::string name;
    std::string summary;
    uint16_t vendor_id = kDefaultVendorId;
    uint16_t product_id = kDefaultProductId;
    uint16_t bcd_device = 0x0100;
    uint16_t bcd_usb = 0x0200;
    uint8_t device_class = 0;
    uint8_t device_subclass = 0;
    uint8_t device_protocol = 0;
    uint8_t max_packet0 = 64;
    uint8_t configuration_value = 1;
    uint8_t attributes = 0x80; // bus powered; 0x20 adds remote wake-up
    uint8_t max_power = 50;    // units of 2 mA
    std::vector<InterfaceSpec> interfaces;
    std::vector<uint8_t> raw_config; // served as is when not empty
    std::string manufacturer = "Factory Test";
    std::string product = "Simulated handset";
    std::string serial = "0001";
    DataMode mode = DataMode::Record;
    std::vector<ControlReply> control_replies;
    std::vector<ScriptedReply> scripted;
};

std::vector<uint8_t> build_device_descriptor(const DeviceSpec &spec);
std::vector<uint8_t> build_config_descriptor(const DeviceSpec &spec);
// String descriptor `index` (0: the language list) or empty when the device has none.
std::vector<uint8_t> build_string_descriptor(const DeviceSpec &spec, uint8_t index);

// The built-in devices: cdc, cdc64, altset, vendor, onebulk, nopipes, manyifaces, manypipes,
// hostile, and a few more for the bus's own tests.
const std::vector<DeviceSpec> &builtin_devices();
std::optional<DeviceSpec> find_builtin(std::string_view name);

// Human-readable listing of a device and its descriptors, one line per descriptor, as a tool
// prints it; the hexadecimal bytes of both descriptors close the listing.
std::string describe(const DeviceSpec &spec);

} // namespace usbsim
