#!/usr/bin/env bash
# Builds what ships and fills dist/ with it, with a manifest of each file's size and SHA-256:
#   brevicom.sys, brevicom.inf   the 64-bit Windows port driver and its installation
#   tallicom.sys, tallicom.inf   the 32-bit Windows port driver, bound to the framework at load, and
#                                its installation
#   testagent                    the handset's agent, static 32-bit ARM
#   testagent.te,                a sample SELinux policy for the agent's service and the labels of its
#   testagent.file_contexts      executable and partitions (README, "Installing on the real platforms")
#   station, record-reader       the station tool and the record reader for Linux (x86-64, static)
#   station.exe                  the station tool for Windows (x86-64, static; keeps no history)
#   bench_station.exe            the Win32 station program (x86-64)
# Each target has its own release tree under build/dist/ (host, x86_64, x86, arm), configured with its
# toolchain file; a second run builds only what changed. Both INF files are checked before they are
# copied, and every kernel image again as it lands.
#
# usage: scripts/dist.sh [--clean]    --clean: start from empty release trees
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

trees=build/dist
dist=dist
if [ "${1:-}" = "--clean" ]; then
  rm -rf "$trees"
elif [ $# -gt 0 ]; then
  echo "usage: scripts/dist.sh [--clean]" >&2
  exit 2
fi
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6

configure() { # tree, cmake arguments...
  local tree=$1; shift
  cmake -G Ninja -S . -B "$trees/$tree" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

echo "== host tools (static)"
configure host -DFT_CROSS_TREES=OFF -DCMAKE_EXE_LINKER_FLAGS=-static
ninja -C "$trees/host" -j "$jobs" station record-reader inf-check kernel-image-check
check=$PWD/$trees/host/bin/kernel-image-check

echo "== 64-bit Windows"
configure x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake -DFT_KERNEL_IMAGE_CHECK="$check"
ninja -C "$trees/x86_64" -j "$jobs" brevicom bench_station station

echo "== 32-bit Windows"
configure x86 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DFT_KERNEL_IMAGE_CHECK="$check"
ninja -C "$trees/x86" -j "$jobs"

echo "== handset (static 32-bit ARM)"
configure arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DFT_AGENT_ONLY=ON
ninja -C "$trees/arm" -j "$jobs" testagent

echo "== installation files"
"$trees/host/tools/inf_check/inf-check" --driver brevicom vcom64/inf/brevicom.inf
"$trees/host/tools/inf_check/inf-check" --driver tallicom usbcomm/inf/tallicom.inf

echo "== dist/"
rm -rf "$dist"
mkdir -p "$dist"
cp "$trees/x86_64/vcom64/brevicom.sys" vcom64/inf/brevicom.inf "$trees/x86/usbcomm/tallicom.sys" \
  usbcomm/inf/tallicom.inf "$dist/"
"$check" --arch x86 --allow ntoskrnl.exe,hal.dll,usbd.sys,wdfldr.sys --framework 1.9 "$dist/tallicom.sys"
"$check" --arch x86-64 --allow ntoskrnl.exe,hal.dll,usbd.sys "$dist/brevicom.sys"
cp agent/sepolicy/testagent.te agent/sepolicy/testagent.file_contexts "$dist/"
cp "$trees/arm/agent/testagent" "$trees/host/tools/station/station" \
  "$trees/host/tools/record_reader/record-reader" "$trees/x86_64/winebench/bench_station.exe" \
  "$trees/x86_64/tools/station/station.exe" "$dist/"
file "$dist/testagent" | grep -q "ELF 32-bit LSB executable, ARM.*statically linked" ||
  { echo "dist: testagent is not a static ARM executable"; exit 1; }

# The manifest: one line per file, size in bytes, SHA-256, name.
(cd "$dist" && for f in $(ls | LC_ALL=C sort | grep -vx MANIFEST); do
  printf '%s  %s  %s\n' "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)" "$f"
done) >"$dist/MANIFEST"
cat "$dist/MANIFEST"
