#include "device_listing.h"

#include "usbbus/device_spec.h"

namespace winsim {

std::string builtin_device_listing() {
    std::string out;
    for (const usbsim::DeviceSpec &spec : usbsim::builtin_devices()) {
        // The catalogue's own listing formats its header line into a fixed buffer that a long
        // summary overruns; the summary goes on the header here and the rest comes from there.
        usbsim::DeviceSpec plain = spec;
        plain.summary.clear();
        std::string text = usbsim::describe(plain);
        size_t header_end = text.find('\n');
        out += spec.name + ": " + spec.summary + "\n";
        out += header_end == std::string::npos ? text : text.substr(header_end + 1);
    }
    return out;
}

} // namespace winsim
