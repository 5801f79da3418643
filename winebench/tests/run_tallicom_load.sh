#!/usr/bin/env bash
# tallicom under Wine, as far as Wine's kernel takes it: its x86-64 build on the binding layer
# (tallicom64.sys) is installed on the bench bus's handset with our framework stand-in beside it
# as the framework loader's image (wdfldr.sys: it serves the bind as the framework does, copying
# entries that call the stand-in into the driver's own 1.9 table). A cold start loads both; the driver
# host's trace shows how far it got.
# Not part of the test command (a prefix takes most of a minute): run it by hand. The shipped 32-bit
# image runs in the test command: tests/run_tallicom32.sh.
#
# usage: run_tallicom_load.sh <x86-64 Windows tree> [<work directory>]
#   the tree: build/host/kernel-x86_64 after a host build
# Prints one line per step, PASS (the trace shows it), or GAP (it did not happen; the reason
# seen is printed). Exit 0 when the bind and the device add ran, 1 otherwise, 77 without Wine.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:?x86-64 Windows tree}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/tallicom-wine.XXXXXX")}
command -v wine >/dev/null 2>&1 || { echo "SKIP: wine is not installed"; exit 77; }

mkdir -p "$work/stage"
for built in usbcomm/tallicom64.sys kmdf/wdfldr.sys winebench/benchusb.sys winebench/bench_install.exe; do
    cp "$tree/$built" "$work/stage/" || { echo "FAIL: $built is missing from $tree"; exit 1; }
done
cp "$here/inf/benchusb.inf" "$here/inf/tallicom-bench.inf" "$work/stage/"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1' EXIT
timeout 120 wine wineboot -u >"$work/wineboot.log" 2>&1 || { echo "SKIP: Wine cannot start"; exit 77; }
wineserver -w
cp -r "$work/stage" "$WINEPREFIX/drive_c/bench"
(cd "$WINEPREFIX/drive_c/bench" &&
    timeout 120 wine bench_install.exe benchusb.inf tallicom-bench.inf 'USB\VID_3D5A&PID_0101') \
    >"$work/install.out" 2>&1 || { echo "FAIL: installation (see $work/install.out)"; exit 1; }
# Wine starts a driver installed on a present device only at the next start.
wineserver -k
sleep 1
WINEDEBUG=+ntoskrnl,+plugplay,+reg timeout 60 wine cmd /c exit >"$work/trace.txt" 2>&1
sleep 5
wineserver -k

step() { # name, pattern, reason when absent
    if grep -qE "$2" "$work/trace.txt"; then echo "PASS $1"; else echo "GAP  $1: $3"; fi
}
step "load: tallicom64.sys with its import wdfldr.sys (our framework)" 'ldr_notify_callback loading L"tallicom64.sys"' \
    "the driver host did not load the image"
step "bind and DriverEntry: the framework took over the driver's dispatch" 'init_driver init done for L"tallicom"' \
    "DriverEntry did not return success"
step "device add: \\Device\\UsbComm1, a serial port device, exclusive" 'IoCreateDevice \([0-9A-F]+, [0-9]+, L"\\\\Device\\\\UsbComm1", 27, 0, 1' \
    "EvtDriverDeviceAdd did not create the device"
step "port name read from the hardware key" 'NtQueryValueKey \(0x[0-9a-f]+,L"PortName",2,0x' \
    "PortName was not read (a query through the key as tallicom opens it is refused: DIFFERENCES.md, 20)"
step "symbolic link \\DosDevices\\COM7" 'IoCreateSymbolicLink L"\\\\DosDevices\\\\COM7"' "device add ended before the link"
grep -m1 "unimplemented function" "$work/trace.txt" | sed 's/^/Wine: /'
echo "trace: $work/trace.txt"
grep -q 'IoCreateDevice .*UsbComm1' "$work/trace.txt"
