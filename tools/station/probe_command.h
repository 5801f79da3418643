// The station's probe: frames sent and printed one by one, for people and scripts poking an agent.
#pragma once

// argv[0] is the program; the probe's options follow. Returns the exit status.
int probe_main(int argc, char **argv);
