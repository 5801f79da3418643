#!/usr/bin/env bash
# The simulated test bench: the whole system on this machine. The station opens COM7 of the port driver
# (brevicom unless --driver says otherwise) running on the kernel stand-in; the driver carries the bytes over
# the simulated handset's USB bulk pipes, which are bridged to a pty; the real agent serves that pty as its
# /dev/ttyS1 against a simulated handset (a root directory described as data). The station runs the whole
# command table through it, then prints the result table and the decoded result record.
#
#   scripts/bench.sh                    the "all pass" handset through brevicom
#   scripts/bench.sh --driver tallicom  through the 32-bit port driver; --driver none: a pty straight to the agent
#   scripts/bench.sh all-fail           another scenario (scripts/bench.sh --list shows them, with the
#                                       link faults cable-pulled, bulk-in-stall, slow-handset)
#   scripts/bench.sh --only 0A,17       a few commands only
#   scripts/bench.sh --handsets 8       a station's line: 8 handsets at once on the one driver (COM7 to COM14);
#                                       --handset-scenario 2=cable-pulled gives one of them another scenario
#   scripts/bench.sh --agent build/arm/agent/testagent --runner qemu-arm    the handset's ARM build
#   scripts/bench.sh --help             every option (those of handset-sim)
#
# Exit status: 0 the session ran and, for a scenario on which every test passes, every test passed; 1
# otherwise (a test that should pass did not, the link was cut off, a driver fault, a failed build); 2 usage.
#
# It installs only what the host build needs, builds the agent and handset-sim in build/host (BUILD_DIR/host)
# and says so while it does; then handset-sim prints a line as each test finishes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
out=${BUILD_DIR:-build}/host
log="$out/bench-build.log"
mkdir -p "$out"
# The path the station takes (brevicom unless --driver says otherwise): only its build of handset-sim is made.
chain=brevicom
prev=
for a in "$@"; do
  [ "$prev" = --driver ] && chain=$a
  prev=$a
done
targets=(testagent handset-sim)
case "$chain" in brevicom | tallicom) targets+=("handset-sim-$chain") ;; esac
echo "bench: building ${targets[*]} in $out (log: $log)..."
started=$SECONDS
if ! { cmake -G Ninja -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C "$out" "${targets[@]}"; } \
    >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "bench: the build failed (whole log: $log)"
  exit 1
fi
echo "bench: built in $((SECONDS - started)) s"
driver=(--driver brevicom)
for a in "$@"; do
  case "$a" in --driver | --list | --describe | --help | -h) driver=() ;; esac
done
exec "$out/tools/handset_sim/handset-sim" --agent "$out/agent/testagent" "${driver[@]}" "$@"
