#!/usr/bin/env bash
# Builds brevicom as a real x86-64 Windows kernel driver image with the cross-compiler's kernel
# headers and checks what `file` says about it.
#
# usage: build_real_image.sh <repository root> <output directory>
# Exit 0: image built and recognised; 1: build or check failed; 77: cross-compiler missing (skip).
set -euo pipefail

root=${1:?repository root}
out=${2:?output directory}
cxx=${VCOM_CROSS_CXX:-x86_64-w64-mingw32-g++}
ddk=${VCOM_DDK_DIR:-/usr/x86_64-w64-mingw32/include/ddk}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "SKIP: $cxx not found; install mingw-w64 to build the real brevicom image"
    exit 77
fi
if [ ! -d "$ddk" ]; then
    echo "SKIP: kernel headers not found at $ddk"
    exit 77
fi

mkdir -p "$out"
# -Wno-array-bounds: GCC 12 misreads the segment-register read behind KeGetCurrentThread in the
# cross-compiler's headers. The two intrinsic defines resolve a clash between C++ and wdm.h.
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Wno-array-bounds -ffreestanding -fno-exceptions -fno-rtti
       -fno-asynchronous-unwind-tables -DFT_REAL_KERNEL
       -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset
       -I"${VCOM_KERNEL_API_DIR:-$root/winkernel/include}" -I"$root/usbbus/include" -I"$root/vcom64/driver" -I"$root/vcom64/serial" -I"$ddk")

objects=()
for src in "$root"/vcom64/driver/*.cpp "$root"/vcom64/serial/*.cpp; do
    obj="$out/$(basename "${src%.cpp}").o"
    "$cxx" "${flags[@]}" -c "$src" -o "$obj"
    objects+=("$obj")
done
"$cxx" -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--image-base,0x140000000 -Wl,--dynamicbase \
    -Wl,--nxcompat -Wl,--entry,DriverEntry "${objects[@]}" -o "$out/brevicom.sys" -lntoskrnl -lhal -lusbd

description=$(file "$out/brevicom.sys")
echo "$description"
case "$description" in
*"PE32+ executable (native) x86-64"*) exit 0 ;;
*) echo "brevicom.sys is not a native x86-64 image"; exit 1 ;;
esac
