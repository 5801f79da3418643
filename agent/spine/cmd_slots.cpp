#include "cmd_slots.h"

#include <cstdlib>
#include <cstring>

namespace {

void *system_reallocate(void *block, size_t bytes) {
    return std::realloc(block, bytes);
}

} // namespace

CmdSlots::CmdSlots() : reallocate_(system_reallocate) {}

CmdSlots::CmdSlots(Reallocate reallocate) : reallocate_(reallocate) {}

CmdSlots::~CmdSlots() {
    clear();
}

bool CmdSlots::grow() {
    int capacity = capacity_ + kCmdSlotsStep;
    void *grown = reallocate_(slots_, static_cast<size_t>(capacity) * sizeof(CmdInterface *));
    if (grown == nullptr)
        return false;
    slots_ = static_cast<CmdInterface **>(grown);
    std::memset(slots_ + capacity_, 0, kCmdSlotsStep * sizeof(CmdInterface *));
    capacity_ = capacity;
    return true;
}

CmdSlotsResult CmdSlots::add(CmdInterface *cmd) {
    CmdSlotsResult result = CMD_SLOTS_STORED;
    if (count_ >= capacity_) {
        if (!grow())
            return CMD_SLOTS_NO_MEMORY;
        result = CMD_SLOTS_STORED_AFTER_GROWING;
    }
    slots_[count_++] = cmd;
    return result;
}

CmdInterface *CmdSlots::find(int id) const {
    for (int i = 0; i < count_; ++i) {
        if (cmd_interface_get_cmd(slots_[i]) == id && slots_[i] != nullptr)
            return slots_[i];
    }
    return nullptr;
}

void CmdSlots::clear() {
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}
