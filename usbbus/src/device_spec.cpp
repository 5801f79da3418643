// Descriptor bytes from a device description, and the catalogue of built-in devices.
#include "usbbus/device_spec.h"

#include <cstdio>

namespace usbsim {

namespace {

void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

uint8_t string_index(const std::string &text, uint8_t index) {
    return text.empty() ? 0 : index;
}

EndpointSpec bulk(uint8_t address, uint16_t packet) {
    return {address, EndpointType::Bulk, packet, 0};
}

// Functional descriptors of a CDC abstract control model interface (header, call management,
// abstract control management, union of interfaces 0 and 1).
std::vector<uint8_t> acm_functional_descriptors() {
    return {0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x01, 0x00, 0x01,
            0x04, 0x24, 0x02, 0x02, 0x05, 0x24, 0x06, 0x00, 0x01};
}

DeviceSpec cdc_device(const char *name, uint16_t packet) {
    DeviceSpec spec;
    spec.name = name;
    spec.summary =
        "interface 0: communication class, interrupt IN 0x83; interface 1: data class, bulk IN 0x81 and "
        "bulk OUT 0x02, " +
        std::to_string(packet) + "-byte packets";
    spec.device_class = 0x02;
    InterfaceSpec comm;
    comm.number = 0;
    comm.interface_class = 0x02;
    comm.interface_subclass = 0x02;
    comm.interface_protocol = 0x01;
    comm.class_descriptors = acm_functional_descriptors();
    comm.endpoints = {{0x83, EndpointType::Interrupt, 16, 16}};
    InterfaceSpec data;
    data.number = 1;
    data.interface_class = 0x0A;
    data.endpoints = {bulk(0x81, packet), bulk(0x02, packet)};
    spec.interfaces = {comm, data};
    // GET_LINE_CODING: 115200 baud, 1 stop bit, no parity, 8 data bits.
    spec.control_replies = {{0x21, {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}}};
    return spec;
}

DeviceSpec single_interface(const char *name, const char *summary, std::vector<EndpointSpec> endpoints) {
    DeviceSpec spec;
    spec.name = name;
    spec.summary = summary;
    InterfaceSpec iface;
    iface.interface_class = 0xFF;
    iface.endpoints = std::move(endpoints);
    spec.interfaces = {iface};
    return spec;
}

// A configuration whose lengths lie: the total runs past the end of the bytes the device has, the
// second interface descriptor has length 0, and the endpoint after it claims 64 bytes where 7
// remain. The first interface declares two endpoints but only one endpoint descriptor follows it.
std::vector<uint8_t> hostile_config() {
    std::vector<uint8_t> c = {
        0x09, 0x02, 0x00, 0x02, 0x02, 0x01, 0x00, 0x80, 0x32, // total 0x0200, 2 interfaces
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, // interface 0, 2 endpoints
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,             // bulk IN 0x81, 512
        0x00, 0x04, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, // interface 1 with length 0
        0x40, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,             // endpoint claiming 64 bytes
    };
    return c;
}

std::vector<DeviceSpec> make_catalogue() {
    std::vector<DeviceSpec> all;
    all.push_back(cdc_device("cdc", 512));
    all.push_back(cdc_device("cdc64", 64));
    {
        DeviceSpec spec;
        spec.name = "altset";
        spec.summary =
            "one data interface: alternate setting 0 without endpoints, setting 1 with bulk IN 0x81 and "
            "bulk OUT 0x02 (512)";
        InterfaceSpec alt0;
        alt0.interface_class = 0x0A;
        InterfaceSpec alt1 = alt0;
        alt1.alternate = 1;
        alt1.endpoints = {bulk(0x81, 512), bulk(0x02, 512)};
        spec.interfaces = {alt0, alt1};
        all.push_back(spec);
    }
    all.push_back(single_interface("vendor",
                                   "one vendor-specific interface, bulk IN 0x82 and bulk OUT 0x01 (512)",
                                   {bulk(0x82, 512), bulk(0x01, 512)}));
    all.push_back(single_interface("onebulk", "one interface with bulk IN 0x81 only", {bulk(0x81, 512)}));
    all.push_back(single_interface("nopipes", "one interface without endpoints", {}));
    {
        DeviceSpec spec;
        spec.name = "manyifaces";
        spec.summary = "16 interfaces; interface 0 has bulk IN 0x81 and bulk OUT 0x02 (512), the others none";
        for (uint8_t i = 0; i < 16; i++) {
            InterfaceSpec iface;
            iface.number = i;
            if (i == 0) {
                iface.endpoints = {bulk(0x81, 512), bulk(0x02, 512)};
            }
            spec.interfaces.push_back(iface);
        }
        all.push_back(spec);
    }
    all.push_back(
        single_interface("manypipes", "one interface with 9 bulk pipes: IN 0x81-0x85, OUT 0x01-0x04 (512)",
                         {bulk(0x81, 512), bulk(0x01, 512), bulk(0x82, 512), bulk(0x02, 512), bulk(0x83, 512),
                          bulk(0x03, 512), bulk(0x84, 512), bulk(0x04, 512), bulk(0x85, 512)}));
    {
        DeviceSpec spec;
        spec.name = "hostile";
        spec.summary =
            "configuration whose lengths lie: total length past the end, an interface descriptor of "
            "length 0, an endpoint running off the buffer";
        spec.raw_config = hostile_config();
        all.push_back(spec);
    }
    // Further shapes the drivers' edge cases need.
    {
        DeviceSpec spec = cdc_device("cdcwake", 512);
        spec.summary = "cdc with remote wake-up declared in the configuration attributes";
        spec.attributes = 0xA0;
        all.push_back(spec);
    }
    all.push_back(single_interface(
        "bulkint", "one interface with bulk IN 0x81, bulk OUT 0x02 and interrupt IN 0x83 (512)",
        {bulk(0x81, 512), bulk(0x02, 512), {0x83, EndpointType::Interrupt, 16, 16}}));
    all.push_back(single_interface("twobulkin",
                                   "one interface with bulk IN 0x81, bulk OUT 0x02 and bulk IN 0x83",
                                   {bulk(0x81, 512), bulk(0x02, 512), bulk(0x83, 512)}));
    {
        DeviceSpec spec =
            single_interface("loopback", "vendor interface, bulk IN 0x82 and OUT 0x01 looped back",
                             {bulk(0x82, 512), bulk(0x01, 512)});
        spec.mode = DataMode::Loopback;
        all.push_back(spec);
    }
    return all;
}

void append_hex(std::string &out, const std::vector<uint8_t> &bytes) {
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
}

const char *type_name(uint8_t attributes) {
    switch (attributes & 3) {
    case 0:
        return "control";
    case 1:
        return "isochronous";
    case 2:
        return "bulk";
    default:
        return "interrupt";
    }
}

} // namespace

std::vector<uint8_t> build_device_descriptor(const DeviceSpec &spec) {
    std::vector<uint8_t> d = {18, 0x01};
    put16(d, spec.bcd_usb);
    d.push_back(spec.device_class);
    d.push_back(spec.device_subclass);
    d.push_back(spec.device_protocol);
    d.push_back(spec.max_packet0);
    put16(d, spec.vendor_id);
    put16(d, spec.product_id);
    put16(d, spec.bcd_device);
    d.push_back(string_index(spec.manufacturer, 1));
    d.push_back(string_index(spec.product, 2));
    d.push_back(string_index(spec.serial, 3));
    d.push_back(1);
    return d;
}

std::vector<uint8_t> build_config_descriptor(const DeviceSpec &spec) {
    if (!spec.raw_config.empty()) {
        return spec.raw_config;
    }
    std::vector<uint8_t> c = {9, 0x02, 0, 0, 0, spec.configuration_value, 0, spec.attributes, spec.max_power};
    uint8_t interfaces = 0;
    for (const InterfaceSpec &iface : spec.interfaces) {
        if (iface.alternate == 0) {
            interfaces++;
        }
        c.insert(c.end(),
                 {9, 0x04, iface.number, iface.alternate, static_cast<uint8_t>(iface.endpoints.size()),
                  iface.interface_class, iface.interface_subclass, iface.interface_protocol, 0});
        c.insert(c.end(), iface.class_descriptors.begin(), iface.class_descriptors.end());
        for (const EndpointSpec &ep : iface.endpoints) {
            c.insert(c.end(), {7, 0x05, ep.address, static_cast<uint8_t>(ep.type)});
            put16(c, ep.max_packet);
            c.push_back(ep.interval);
        }
    }
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    c[4] = interfaces;
    return c;
}

std::vector<uint8_t> build_string_descriptor(const DeviceSpec &spec, uint8_t index) {
    if (index == 0) {
        return {4, 0x03, 0x09, 0x04}; // US English
    }
    const std::string *text = nullptr;
    if (index == 1) {
        text = &spec.manufacturer;
    } else if (index == 2) {
        text = &spec.product;
    } else if (index == 3) {
        text = &spec.serial;
    }
    if (text == nullptr || text->empty()) {
        return {};
    }
    size_t chars = text->size() > 126 ? 126 : text->size();
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * chars), 0x03};
    for (size_t i = 0; i < chars; i++) {
        d.push_back(static_cast<uint8_t>((*text)[i]));
        d.push_back(0);
    }
    return d;
}

const std::vector<DeviceSpec> &builtin_devices() {
    static const std::vector<DeviceSpec> all = make_catalogue();
    return all;
}

std::optional<DeviceSpec> find_builtin(std::string_view name) {
    for (const DeviceSpec &spec : builtin_devices()) {
        if (spec.name == name) {
            return spec;
        }
    }
    return std::nullopt;
}

std::string describe(const DeviceSpec &spec) {
    std::string out;
    char line[160];
    // The header carries names and summaries of any length; only the fixed-size lines below go
    // through the line buffer.
    out += spec.name + ": " + spec.summary + "\n";
    std::snprintf(line, sizeof line, "  device: vid %04x pid %04x class %02x\n", spec.vendor_id,
                  spec.product_id, spec.device_class);
    out += line;
    std::vector<uint8_t> config = build_config_descriptor(spec);
    size_t offset = 0;
    while (offset + 2 <= config.size()) {
        uint8_t length = config[offset];
        uint8_t type = config[offset + 1];
        if (length < 2 || offset + length > config.size()) {
            std::snprintf(line, sizeof line,
                          "  offset %zu: descriptor type %02x claims length %u (%zu bytes left)\n", offset,
                          type, length, config.size() - offset);
            out += line;
            break;
        }
        const uint8_t *d = config.data() + offset;
        if (type == 0x02 && length >= 9) {
            std::snprintf(line, sizeof line, "  configuration %u: total %u, %u interfaces, attributes %02x\n",
                          d[5], d[2] | (d[3] << 8), d[4], d[7]);
        } else if (type == 0x04 && length >= 9) {
            std::snprintf(line, sizeof line,
                          "  interface %u alternate %u: class %02x/%02x/%02x, %u endpoints\n", d[2], d[3],
                          d[5], d[6], d[7], d[4]);
        } else if (type == 0x05 && length >= 7) {
            std::snprintf(line, sizeof line, "    endpoint %02x: %s %s, %u-byte packets\n", d[2],
                          type_name(d[3]), (d[2] & 0x80) ? "IN" : "OUT", d[4] | (d[5] << 8));
        } else {
            std::snprintf(line, sizeof line, "    descriptor type %02x, %u bytes\n", type, length);
        }
        out += line;
        offset += length;
    }
    out += "  device descriptor: ";
    append_hex(out, build_device_descriptor(spec));
    out += "\n  configuration descriptor: ";
    append_hex(out, config);
    out += "\n";
    return out;
}

} // namespace usbsim
