#include "link_fault.h"

#include <chrono>
#include <cstdio>

namespace handset_sim {

LinkFault::LinkFault(UsbLine &line, size_t handset, std::string fault,
                     std::function<void(const std::string &)> say)
    : line_(line), handset_(handset), fault_(std::move(fault)), say_(std::move(say)) {}

LinkFault::~LinkFault() {
    if (puller_.joinable())
        puller_.join();
}

void LinkFault::at_start() {
    if (fault_ == "slow-handset") {
        usbsim::FaultOptions slow;
        slow.delay_ms = 300;
        line_.device(handset_)->fault(usbsim::FaultKind::Slow, slow);
    }
}

void LinkFault::before_test(uint8_t sub_cmd) {
    if (fault_ == "bulk-in-stall" && sub_cmd == 0x00)
        line_.device(handset_)->fault(usbsim::FaultKind::StallIn);
    if (fault_ == "cable-pulled" && sub_cmd == 0x01 && !puller_.joinable())
        puller_ = std::thread([this] {
            // In the middle of the backlight test, between its step replies.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (say_)
                say_("-- the USB cable is pulled --");
            line_.pull_cable(handset_);
        });
}

std::vector<std::string> LinkFault::finish(uint8_t in_endpoint, std::vector<std::string> *notes) {
    std::vector<std::string> problems;
    if (puller_.joinable())
        puller_.join();
    usbsim::Device *device = line_.device(handset_);
    if (fault_ == "bulk-in-stall" && device != nullptr) {
        usbsim::EndpointCounters in = device->counters(in_endpoint);
        char text[96];
        std::snprintf(text, sizeof text, "Bulk IN: %u transfer(s) failed, %u pipe reset(s)", in.failed,
                      in.resets);
        notes->push_back(text);
        if (in.resets == 0)
            problems.push_back("the stalled bulk IN pipe was never reset");
    }
    comport::TransferErrors errors = line_.transfer_errors(handset_);
    if (errors.count > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Station: %u read(s) or write(s) failed with a transfer error (last status 0x%08X) and "
                      "were retried",
                      errors.count, static_cast<unsigned>(errors.last));
        notes->push_back(text);
    }
    return problems;
}

} // namespace handset_sim
