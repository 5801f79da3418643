#!/usr/bin/env bash
# The simulated test bench: the real agent runs against a simulated handset (a root directory described as data,
# a pty as its serial port) and the station side runs the whole command table through it, then prints the result
# table and the decoded result record.
#
#   scripts/bench.sh                 the "all pass" handset
#   scripts/bench.sh all-fail        another scenario (scripts/bench.sh --list shows them)
#   scripts/bench.sh --only 0A,17    a few commands only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=${BUILD_DIR:-build}/host
cmake -G Ninja -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$out" testagent handset-sim >/dev/null
if [ $# -eq 0 ]; then
  set -- all-pass
fi
exec "$out/tools/handset_sim/handset-sim" --agent "$out/agent/testagent" "$@"
