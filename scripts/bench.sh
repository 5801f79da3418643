#!/usr/bin/env bash
# The simulated test bench: the real agent runs against a simulated handset (a root directory described as data,
# a pty as its serial port) and the station side runs the whole command table through it, then prints the result
# table and the decoded result record.
#
#   scripts/bench.sh                 the "all pass" handset
#   scripts/bench.sh all-fail        another scenario (scripts/bench.sh --list shows them)
#   scripts/bench.sh --only 0A,17    a few commands only
#   scripts/bench.sh --help          every option (those of handset-sim)
#
# It installs only what the host build needs, builds the agent and handset-sim in build/host (BUILD_DIR/host)
# and says so while it does; then handset-sim prints a line as each test finishes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
out=${BUILD_DIR:-build}/host
log="$out/bench-build.log"
mkdir -p "$out"
echo "bench: building testagent and handset-sim in $out (log: $log)..."
started=$SECONDS
if ! { cmake -G Ninja -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C "$out" testagent handset-sim; } \
    >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "bench: the build failed (whole log: $log)"
  exit 1
fi
echo "bench: built in $((SECONDS - started)) s"
if [ $# -eq 0 ]; then
  set -- all-pass
fi
exec "$out/tools/handset_sim/handset-sim" --agent "$out/agent/testagent" "$@"
