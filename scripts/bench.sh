#!/usr/bin/env bash
# The simulated test bench: the agent runs on a simulated handset (a root directory made for the run, a pty as its
# serial port) and the station tool drives it through a short session: boot frame, answer, enable, the option
# query and the placeholder commands.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=${BUILD_DIR:-build}/host
cmake -G Ninja -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$out" testagent station >/dev/null

root=$(mktemp -d /tmp/handset.XXXXXX)
agent_pid=""
station_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$station_pid" ] && kill "$station_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/proc" "$root/dev" "$root/data"
echo "console=ttyS1 androidboot.hardware=sim autotest_mode" > "$root/proc/cmdline"

"$out/tools/station/station" --pty "$root/dev/ttyS1" --boot-timeout 10000 --timeout 5000 "$@" 0xFF 0x0D 0x12 0x13 &
station_pid=$!
for _ in $(seq 100); do [ -L "$root/dev/ttyS1" ] && break; sleep 0.05; done
TESTAGENT_ROOT="$root" "$out/agent/testagent" &
agent_pid=$!
status=0
wait "$station_pid" || status=$?
station_pid=""

echo "--- what the agent did to the handset"
echo "shell commands:"; sed 's/^/  /' "$root/shell.log" 2>/dev/null || true
echo "properties:";     sed 's/^/  /' "$root/properties" 2>/dev/null || true
echo "log lines: $(wc -l < "$root/log" 2>/dev/null || echo 0) (last 5)"
tail -n 5 "$root/log" 2>/dev/null | sed 's/^/  /' || true
exit $status
