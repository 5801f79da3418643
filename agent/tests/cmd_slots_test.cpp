#include "cmd_slots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Commands with the given ids, and the table's view of them.
struct Commands {
    std::vector<CmdInterface> records;
    explicit Commands(int count) : records(static_cast<size_t>(count)) {
        for (int i = 0; i < count; ++i)
            records[static_cast<size_t>(i)].id = i;
    }
    CmdInterface *operator[](int i) { return &records[static_cast<size_t>(i)]; }
};

// Succeeds for the first `allowed` calls, then finds no memory.
int allowed_allocations = 0;
void *rationed_reallocate(void *block, size_t bytes) {
    if (allowed_allocations == 0)
        return nullptr;
    --allowed_allocations;
    return std::realloc(block, bytes);
}

TEST(CmdSlots, GrowsByOneStepOnlyWhenEverySlotIsTaken) {
    Commands cmds(2 * kCmdSlotsStep + 1);
    CmdSlots slots;
    EXPECT_EQ(slots.capacity(), 0);
    for (int i = 0; i < 2 * kCmdSlotsStep + 1; ++i) {
        CmdSlotsResult expected = i % kCmdSlotsStep == 0 ? CMD_SLOTS_STORED_AFTER_GROWING : CMD_SLOTS_STORED;
        ASSERT_EQ(slots.add(cmds[i]), expected) << "registration " << i + 1;
        EXPECT_EQ(slots.capacity(), (i / kCmdSlotsStep + 1) * kCmdSlotsStep);
    }
    EXPECT_EQ(slots.count(), 2 * kCmdSlotsStep + 1);
    for (int i = 0; i < slots.count(); ++i)
        ASSERT_EQ(slots.at(i), cmds[i]) << "slot " << i; // registration order survives both growths
    EXPECT_EQ(slots.at(slots.count()), nullptr);

    slots.clear();
    EXPECT_EQ(slots.count(), 0);
    EXPECT_TRUE(slots.empty_storage());
    EXPECT_EQ(slots.add(cmds[0]), CMD_SLOTS_STORED_AFTER_GROWING); // usable again after clearing
}

TEST(CmdSlots, FindTakesTheFirstRegisteredOfAnId) {
    Commands cmds(3);
    cmds[2]->id = cmds[1]->id;
    CmdSlots slots;
    for (int i = 0; i < 3; ++i)
        slots.add(cmds[i]);
    EXPECT_EQ(slots.find(0), cmds[0]);
    EXPECT_EQ(slots.find(1), cmds[1]);
    EXPECT_EQ(slots.find(7), nullptr);
}

TEST(CmdSlots, AGrowthWithoutMemoryLeavesTheTableAsItWas) {
    allowed_allocations = 0;
    Commands cmds(kCmdSlotsStep + 1);
    {
        CmdSlots slots(rationed_reallocate);
        EXPECT_FALSE(slots.grow());
        EXPECT_EQ(slots.add(cmds[0]), CMD_SLOTS_NO_MEMORY);
        EXPECT_EQ(slots.count(), 0);
    }
    allowed_allocations = 1;
    CmdSlots slots(rationed_reallocate);
    for (int i = 0; i < kCmdSlotsStep; ++i)
        ASSERT_NE(slots.add(cmds[i]), CMD_SLOTS_NO_MEMORY);
    EXPECT_EQ(slots.add(cmds[kCmdSlotsStep]), CMD_SLOTS_NO_MEMORY);
    EXPECT_EQ(slots.count(), kCmdSlotsStep);
    EXPECT_EQ(slots.capacity(), kCmdSlotsStep);
    for (int i = 0; i < kCmdSlotsStep; ++i)
        ASSERT_EQ(slots.at(i), cmds[i]) << "slot " << i;
    EXPECT_EQ(slots.find(kCmdSlotsStep - 1), cmds[kCmdSlotsStep - 1]);
}

} // namespace
