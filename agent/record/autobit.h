// The persistent record of tested and passed tests on the handset's raw partition (layout in
// record_layout.h).
#pragma once

#include <cstdint>

// First-run marking of the stored result area, once at start-up: a handset whose first-run flag is not yet
// set gets the flag and an erased record; on every later start the record is kept and results accumulate.
void autobit_first_init();
// Merges the current run's received and passed bits into the stored record and rewrites it; called after
// every parsed frame.
void autobit_update();

// Which tests count towards the verdict on this handset model, from the "ro.device.support." properties.
uint32_t autobit_support_bits();

// Forgets what this process has done to the partition, as at process start (for tests that play several
// starts in one process).
void autobit_reset_process_state();
