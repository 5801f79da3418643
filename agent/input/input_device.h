// Finding an input event device by the name its driver gives it.
#pragma once

// Opens every device under "/dev/input" with `flags` and returns the first whose name is `name`, or -1.
int open_input_by_name(const char *name, int flags);
