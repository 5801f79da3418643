// The listener's registered commands, in registration order. Slots come kCmdSlotsStep at a time: the table
// starts with one step and grows by another only when every slot is taken.
//
// It sits on realloc rather than std::vector because a vector reports an exhausted heap only by throwing (or,
// built without exceptions, by ending the process), and the agent reports failures as status values: here a
// growth that finds no memory leaves the table as it was and says so, and the listener logs it and goes on.
#pragma once

#include "cmd_interface.h"

#include <cstddef>

constexpr int kCmdSlotsStep = 50;

enum CmdSlotsResult {
    CMD_SLOTS_STORED,               // stored in a free slot
    CMD_SLOTS_STORED_AFTER_GROWING, // every slot was taken: grew by a step, then stored
    CMD_SLOTS_NO_MEMORY,            // every slot was taken and the step could not be allocated: not stored
};

class CmdSlots {
  public:
    // Same contract as realloc, whose blocks the table releases with free; tests hand in one that fails.
    using Reallocate = void *(*)(void *block, size_t bytes);

    CmdSlots();
    explicit CmdSlots(Reallocate reallocate);
    ~CmdSlots();
    CmdSlots(const CmdSlots &) = delete;
    CmdSlots &operator=(const CmdSlots &) = delete;

    // Adds a step of empty slots; false, and nothing changed, when memory is exhausted.
    bool grow();
    CmdSlotsResult add(CmdInterface *cmd);
    // The first command registered with this id, or null. Every slot in use is asked for its id.
    CmdInterface *find(int id) const;
    CmdInterface *at(int index) const { return index >= 0 && index < count_ ? slots_[index] : nullptr; }
    int count() const { return count_; }
    int capacity() const { return capacity_; }
    bool empty_storage() const { return slots_ == nullptr; }
    // Forgets every command and releases the slots; the commands themselves are not touched.
    void clear();

  private:
    Reallocate reallocate_;
    CmdInterface **slots_ = nullptr;
    int capacity_ = 0;
    int count_ = 0;
};
