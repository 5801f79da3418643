#include "usb_chain.h"

namespace handset_sim {

std::unique_ptr<UsbChain> UsbChain::start(const std::string &driver, wk::DriverEntryRoutine entry,
                                          const std::string &tty_link,
                                          const std::vector<std::pair<std::string, uint32_t>> &settings,
                                          std::string *error) {
    std::unique_ptr<UsbLine> line = UsbLine::load(driver, entry, settings, error);
    if (!line || !line->plug(0, tty_link, error))
        return nullptr;
    return std::unique_ptr<UsbChain>(new UsbChain(std::move(line)));
}

} // namespace handset_sim
