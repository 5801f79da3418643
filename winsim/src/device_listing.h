// `winsim --devices`: every built-in device with its descriptors.
#pragma once

#include <string>

namespace winsim {

std::string builtin_device_listing();

} // namespace winsim
