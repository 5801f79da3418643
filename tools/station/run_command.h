// station run: handsets through a test plan, several ports side by side, results written for the line.
#pragma once

namespace station {

int run_main(int argc, char **argv);

// station plan FILE: checks a plan as `run` would and lists its tests.
int plan_main(int argc, char **argv);

} // namespace station
