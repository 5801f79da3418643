// The agent's entry: decides from the kernel command line whether the handset was booted for factory test, takes
// the handset over if so and serves the station for the rest of the process's life.
#pragma once

constexpr const char *kAutotestMarker = "autotest_mode";

// -1 when not in factory test mode or the command line cannot be read; 0 after the listener's loop ends.
int agent_main();
