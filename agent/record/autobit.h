// The persistent record of tested and passed tests on the handset's raw partition.
#pragma once

// First-run marking of the stored result area, once at start-up.
void autobit_first_init();
// Rewrites the stored record from the bits of the current run; called after every parsed frame.
void autobit_update();
