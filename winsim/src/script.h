// The scenario script: one operation per line, parsed completely before anything runs so that a
// malformed script changes nothing.
//
// Lines: words separated by blanks (spaces, tabs); a word starting with '#' starts a comment that
// runs to the end of the line; blank lines are ignored. HEX is bytes as hexadecimal digits without
// separators; TEXT is the rest of the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

enum class Op {
    Trace,      // trace on | string | off
    Load,       // load brevicom | tallicom
    Plug,       // plug DEV DEVICE [port=NAME] [class=NAME] [vid=HEX] [pid=HEX] [fault=KIND] [KEY=VALUE ...]
    Open,       // open NAME
    Close,      // close
    Write,      // write TEXT | writehex HEX, [&]
    Read,       // read N [MS] [&]
    Ioctl,      // ioctl NAME [in=HEX] [out=N] [ms=MS] [&]
    Flush,      // flush
    QueryInfo,  // queryinfo CLASS N
    SetInfo,    // setinfo CLASS [HEX]
    Pnp,        // pnp DEV MINOR
    Power,      // power DEV D0..D3 | S0..S5
    System,     // system S0..S5 (every device plugged in, in plug order)
    Unplug,     // unplug DEV
    DeviceSend, // device DEV send HEX
    DeviceZlp,  // device DEV zlp
    DeviceReceived, // device DEV received
    DeviceControls, // device DEV controls [class]
    DeviceFault,    // device DEV fault KIND
    Sleep,          // sleep MS
    Link,           // link NAME
    Devmap,         // devmap
    Tracefile,      // tracefile
    Pool,           // pool
    Unload,         // unload
    Wait,           // wait [MS]: the oldest overlapped request
    Interfaces,     // interfaces DEV: the device interfaces registered for the device
};

enum class TraceMode { On, String, Off };

enum class PnpMinor {
    Start,
    QueryRemove,
    Remove,
    CancelRemove,
    QueryStop,
    Stop,
    CancelStop,
    SurpriseRemoval,
    QueryCapabilities,
};

// A hardware-key value given to `plug` as KEY=VALUE.
struct HardwareValue {
    std::string name;
    bool is_number = false; // 32-bit value; otherwise a string
    uint32_t number = 0;
    std::string text;
};

struct Step {
    int line = 0;
    std::string source; // the line as written, without its comment
    Op op = Op::Sleep;

    std::string device; // DEV of plug, pnp, power, unplug and device lines
    std::string name;   // driver of load, NAME of open and link, ioctl name, fault kind
    std::string kind;   // DEVICE of plug: the built-in device
    TraceMode trace = TraceMode::Off;

    // plug
    std::optional<std::string> port = std::string("COM7"); // nullopt: write no PortName at all
    std::string class_name = "Ports";
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
    std::vector<HardwareValue> values;
    std::string plug_fault; // fault=KIND: injected before the device is started

    std::vector<uint8_t> bytes; // write data, device send data, ioctl input
    uint32_t count = 0;         // read N, ioctl out=N, sleep MS
    std::optional<uint32_t> ms; // read MS, ioctl ms=MS: give up and cancel after this long
    uint32_t code = 0;          // ioctl control code
    PnpMinor minor = PnpMinor::Start;
    int power_state = 0;       // 0-3 for D0-D3, 0-5 for S0-S5
    bool system_state = false; // power DEV Sx
    bool class_requests_only = false;
    // read, write and ioctl lines ending in the word "&": sent overlapped, finished by `wait`.
    bool overlapped = false;
};

struct ParseError {
    int line = 0;
    std::string source;
    std::string reason;
};

struct Script {
    std::vector<Step> steps;
    std::vector<ParseError> errors; // empty when the whole script parsed
};

Script parse_script(std::string_view text);
// One line on its own; nullopt for a blank or comment line. Errors go to `error`.
std::optional<Step> parse_line(int line_number, std::string_view line, ParseError *error);

// The word a step prints as "op".
const char *op_name(const Step &step);
const char *pnp_minor_name(PnpMinor minor);

// Hexadecimal bytes without separators; nullopt when the text is not an even run of hex digits.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text);

// File-information classes by the names queryinfo and setinfo take (basic, standard, position,
// allocation, eof) or as a decimal number.
std::optional<uint32_t> file_information_class(std::string_view name);

// The driver names `load` accepts.
const std::vector<std::string> &driver_names();
// The fault kinds `device DEV fault` accepts.
const std::vector<std::string> &fault_names();

} // namespace winsim
