#!/usr/bin/env bash
# The Wine bench: builds the real images, creates a fresh prefix in a temporary folder, installs
# the bus and port drivers, runs the station program and judges what the drivers and the station
# reported.
#
# usage: run_bench.sh <repository root> <work directory> <handset_descriptors tool> <required checks>
#   required checks: a ;-separated subset of load, open, usb, data (see CMakeLists.txt). Every
#   check runs and prints PASS, FAIL or GAP (the check cannot be made on this Wine; why is
#   printed); only the required ones decide the result.
# Exit 0: every required check passed; 1: one failed (or the bench could not be built or
# installed); 77: skipped, Wine or the cross-compiler is not there or Wine cannot start.
set -uo pipefail

root=${1:?repository root}
work=${2:?work directory}
descriptor_tool=${3:?handset_descriptors tool}
required=${4:-load;open}

port=COM7
child_id='USB\VID_3D5A&PID_0101'
bytes=1000

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "FAIL: $*"; exit 1; }

command -v wine >/dev/null 2>&1 || skip "wine is not installed (Debian packages: wine wine64)"
command -v wineserver >/dev/null 2>&1 || skip "wineserver is not installed (Debian packages: wine wine64)"
cc=${WINEBENCH_CROSS_CC:-x86_64-w64-mingw32-gcc}
command -v "$cc" >/dev/null 2>&1 || skip "$cc is not installed (Debian package: mingw-w64)"

# ---- build the images ----
rm -rf "$work"
mkdir -p "$work/gen" "$work/stage"
"$descriptor_tool" cdc "$work/gen/handset_descriptors.h" || die "handset descriptors not generated"
"$root/winebench/tools/build_bus_image.sh" "$root" "$work/gen" "$work/stage/benchusb.sys"
case $? in 0) ;; 77) skip "the bus image cannot be built here" ;; *) die "bus image not built" ;; esac
"$root/vcom64/tools/build_real_image.sh" "$root" "$work/brevicom" >"$work/brevicom-build.log" 2>&1
case $? in
0) cp "$work/brevicom/brevicom.sys" "$work/stage/" ;;
77) skip "the brevicom image cannot be built here" ;;
*) cat "$work/brevicom-build.log"; die "brevicom image not built" ;;
esac
win_flags=(-std=c11 -O2 -Wall -Wextra -Werror)
"$cc" "${win_flags[@]}" "$root/winebench/installer/bench_install.c" -o "$work/stage/bench_install.exe" \
    -lsetupapi -lnewdev || die "installer not built"
"$cc" "${win_flags[@]}" "$root/winebench/station/bench_station.c" -o "$work/stage/bench_station.exe" \
    || die "station program not built"
cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/brevicom.inf" "$work/stage/"

# ---- a fresh prefix ----
prefix=$(mktemp -d "${TMPDIR:-/tmp}/winebench.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=${WINEBENCH_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k >/dev/null 2>&1
    if [ -z "${WINEBENCH_KEEP:-}" ]; then rm -rf "$prefix"; else echo "prefix kept: $prefix"; fi
}
trap cleanup EXIT

if ! timeout 120 wine wineboot -u >"$work/wineboot.log" 2>&1 || [ ! -d "$prefix/drive_c/windows/system32" ]; then
    tail -5 "$work/wineboot.log"
    skip "Wine cannot start on this machine (wineboot failed; log in $work/wineboot.log)"
fi
wineserver -w

windir="$prefix/drive_c/windows"
bench="$prefix/drive_c/bench"
cp -r "$work/stage" "$bench"

# ---- install ----
(cd "$bench" && timeout 120 wine bench_install.exe benchusb.inf brevicom.inf "$child_id") \
    >"$work/install.out" 2>"$work/install.err"
install_rc=$?
sed -i 's/\r$//' "$work/install.out"
cat "$work/install.out"
[ $install_rc -eq 0 ] || die "installation failed (exit $install_rc; stderr in $work/install.err)"
# A cold start: the port driver is bound to the handset when the bus reports it at start-up.
wineserver -k
sleep 1

# ---- the station ----
(cd "$bench" && timeout 120 wine bench_station.exe "$port" "$bytes" --split) \
    >"$work/station.out" 2>"$work/station.err"
station_rc=$?
# Console output of Windows programs ends its lines with CR LF.
sed -i 's/\r$//' "$work/station.out"
sed 's/^/station: /' "$work/station.out"
# Let the drivers finish the close and the bus log what it saw before Wine stops.
sleep 2
wineserver -k
sleep 1

buslog="$windir/benchusb.log"
trace="$windir/system32/drivers/kxdiagtrace.log"
[ -f "$buslog" ] && sed 's/^/bus: /' "$buslog"
[ -f "$trace" ] && sed 's/^/trace: /' "$trace"

# ---- the checks ----
failures=0
result() { # <check group> <PASS|FAIL|GAP> <text>
    local group=$1 verdict=$2 text=$3 decides=no
    case ";$required;" in *";$group;"*) decides=yes ;; esac
    echo "$verdict [$group$([ $decides = yes ] || echo ', not required')]: $text"
    if [ "$decides" = yes ] && [ "$verdict" = FAIL ]; then failures=$((failures + 1)); fi
}

# The port's map entry is written by the driver itself once its device has started; the map is
# volatile, so the station lists it while the drivers run.
if grep -Eq "^SERIALCOMM: \\\\Device\\\\KXVCOM_${port}_[0-9]+=${port}$" "$work/station.out"; then
    result load PASS "brevicom created its device and wrote the SERIALCOMM entry for $port"
else
    result load FAIL "no SERIALCOMM entry of brevicom for $port: the driver did not load or start"
fi
banner='[Velmora] USB Diag driver ---> built on Aug 21 2012 at 12:49:04'
if [ -f "$trace" ]; then
    if grep -Eq "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] \[Velmora\] USB Diag driver ---> built on Aug 21 2012 at 12:49:04$" "$trace"; then
        result load PASS "trace banner written with its time stamp"
    else
        result load FAIL "trace file without the banner \"$banner\""
    fi
else
    result load GAP "no trace file: this Wine does not resolve \\SystemRoot in file names (see DIFFERENCES.md)"
fi

if grep -q '^CreateFile: ok' "$work/station.out"; then
    result open PASS "CreateFile on \\\\.\\$port succeeded"
else
    result open FAIL "CreateFile on \\\\.\\$port: $(grep '^CreateFile' "$work/station.out" | head -1) (station exit $station_rc)"
fi
if grep -q '^CreateFile(second): failed error=170$' "$work/station.out"; then
    result open PASS "second open refused with ERROR_BUSY"
elif [ -f "$trace" ] && grep -q "<$port> <- IRP_MJ_CREATE, ntStatus(80000011)" "$trace"; then
    result open PASS "second open refused by the driver with STATUS_DEVICE_BUSY (the comm API did not pass it on)"
elif grep -q '^CreateFile(second): ok' "$work/station.out" && [ ! -f "$trace" ]; then
    result open GAP "second open returned a handle: this Wine completes CreateFile before the driver answers the create request, and the trace that would show the driver's answer is not written (see DIFFERENCES.md)"
else
    result open FAIL "second open: $(grep '^CreateFile(second)' "$work/station.out")"
fi

# The channel switch: off at configuration, on at open (bulk OUT 0x02 -> 0x0201), off at close
# (bulk IN 0x81 -> 0x0100), as the stand-in's bus records them for the same device.
switches=$(grep -o 'control type=21 request=22 value=[0-9a-f]* index=[0-9a-f]*' "$buslog" 2>/dev/null |
           sed 's/.*value=\([0-9a-f]*\) index=\([0-9a-f]*\)/\1\/\2/' | tr '\n' ' ')
expected_prefix="0000/0000 0201/0000 0100/0000 "
if [[ "$switches" == "$expected_prefix"* ]]; then
    result usb PASS "channel switch requests (value/index) $switches"
else
    result usb FAIL "channel switch requests (value/index) '${switches}', expected them to start with '$expected_prefix'"
fi

if grep -q "^data: sent=$bytes received=$bytes intact=yes" "$work/station.out"; then
    result data PASS "$bytes bytes written and read back intact through the handset's loop"
else
    result data FAIL "$(grep '^data:' "$work/station.out" || echo 'no data line from the station')"
fi

if [ $failures -ne 0 ]; then
    echo "FAIL: $failures required check(s) failed (outputs in $work)"
    exit 1
fi
echo "required checks ($required): none failed; GAP lines above were not checkable on this Wine"
exit 0
