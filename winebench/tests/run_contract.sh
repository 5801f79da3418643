#!/usr/bin/env bash
# The serial contract table under Wine: the real port driver on the bench bus's handset (which sends
# back every byte it gets), a cold start, then contract_station.exe runs every row through the comm
# API and removes the device for the last one.
#
# usage: run_contract.sh <repository root> <work directory> <Windows tree> <driver>
#   Windows tree: the tree with the driver's image and the bench's programs (build/host/kernel-x86_64
#   for brevicom); empty when there is none, which skips the run.
#   driver: brevicom (vcom64/brevicom.sys of the x86-64 tree, in a 64-bit prefix), or tallicom
#   (usbcomm/tallicom.sys of the x86 tree, with our framework image as the loader, in the 32-bit prefix
#   tests/tallicom32_prefix.sh makes; WINEBENCH_TALLICOM_IMAGE names another image).
# Prints the station's line per row (pass, difference with the README row, FAIL, gap) and its summary.
# Exit 0: no row failed; 1: a row failed or the bench could not be installed; 77: skipped (no Wine,
# no Windows tree, Wine cannot start).
set -uo pipefail

root=${1:?repository root}
work=${2:?work directory}
tree=${3:-}
driver=${4:?driver}

port=COM7

# shellcheck source=bench_common.sh
. "$(dirname "$0")/bench_common.sh"

case $driver in
brevicom | tallicom) ;;
*) echo "unknown driver: $driver (brevicom or tallicom)"; exit 2 ;;
esac

bench_need_wine "Windows tree" "$tree"
rm -rf "$work"
mkdir -p "$work/stage"
# The prefix and the server's socket folder go into one temporary folder, removed at the end.
bench_temp winecontract

if [ "$driver" = tallicom ]; then
    # tallicom's 32-bit image in a 32-bit prefix, as the bench's own tallicom test makes it, with the
    # handset looping back (no host path).
    prefix_tool="$root/winebench/tests/tallicom32_prefix.sh"
    [ -f "$prefix_tool" ] || skip "no 32-bit bench prefix for tallicom ($prefix_tool)"
    [ -x /usr/lib/wine/wine ] || skip "32-bit Wine is not installed (Debian package wine32:i386)"
    # shellcheck source=tallicom32_prefix.sh
    . "$prefix_tool"
    tallicom32_stage "$root" "$tree" "$work/stage" "${WINEBENCH_TALLICOM_IMAGE:-}" || die "staging failed"
    cp "$tree/winebench/contract_station.exe" "$work/stage/" || die "contract_station.exe is missing from $tree"
    tallicom32_prefix "$work/stage" "$work"
    rc=$?
    [ $rc -eq 77 ] && skip "32-bit Wine cannot make a prefix here (log in $work/wineboot32.log)"
    [ $rc -eq 0 ] || die "the 32-bit prefix could not be made (logs in $work)"
else
    bench_stage "$tree" "$work/stage" winebench/benchusb.sys winebench/bench_install.exe \
        winebench/contract_station.exe vcom64/brevicom.sys
    cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/brevicom.inf" "$work/stage/"
    export WINEPREFIX=$bench_tmp/prefix
    bench_boot_prefix "$work/wineboot.log" "$work/stage"
    bench_install install brevicom.inf
    # Wine starts a driver installed on a present device only at its next start: a cold start, inside
    # the station's own run.
    wineserver -k
    sleep 1
fi

(cd "$WINEPREFIX/drive_c/bench" &&
    timeout 240 wine contract_station.exe --wait 60000 "$port" "$driver" --remove "bench_install.exe --remove") \
    >"$work/contract.out" 2>"$work/contract.err"
rc=$?
sed -i 's/\r$//' "$work/contract.out"
cat "$work/contract.out"
summary=$(grep -c '^serial contract: .*: [0-9]* pass' "$work/contract.out")
if [ "$summary" -ne 1 ]; then
    echo "FAIL: the station did not finish the table (exit $rc; its error output in $work/contract.err)"
    exit 1
fi
[ $rc -eq 0 ] || { echo "FAIL: rows failed (outputs in $work)"; exit 1; }
exit 0
