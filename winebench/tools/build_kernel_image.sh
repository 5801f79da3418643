#!/usr/bin/env bash
# Builds one of the bench's kernel drivers as a real x86-64 Windows kernel image with the
# cross-compiler's kernel headers. The USB bus stand-in's headers and sources are on the include
# path, as the bus driver builds the stand-in's kernel-side code into its image.
#
# usage: build_kernel_image.sh <repository root> <generated header directory> <output image> <source>...
# Exit 0: built; 1: build failed; 77: cross-compiler missing.
set -euo pipefail

root=${1:?repository root}
gen=${2:?generated header directory}
image=${3:?output image}
shift 3
[ $# -gt 0 ] || { echo "no sources given"; exit 1; }
cxx=${WINEBENCH_CROSS_CXX:-x86_64-w64-mingw32-g++}
ddk=${WINEBENCH_DDK_DIR:-/usr/x86_64-w64-mingw32/include/ddk}

if ! command -v "$cxx" >/dev/null 2>&1 || [ ! -d "$ddk" ]; then
    echo "SKIP: $cxx or the kernel headers at $ddk are missing; install mingw-w64"
    exit 77
fi

out="${image%.sys}_objects"
mkdir -p "$out"
# -Wno-unused-value: the platform's IoSetCancelRoutine is a macro whose result the simulated
# device does not use. -Wno-array-bounds: GCC 12 misreads the segment-register read behind
# KeGetCurrentThread in the cross-compiler's headers.
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Wno-array-bounds -Wno-unused-value -ffreestanding -fno-exceptions
       -fno-rtti -fno-asynchronous-unwind-tables -DFT_REAL_KERNEL
       -I"$root/winkernel/include" -I"$root/usbbus/include" -I"$root/usbbus/src" -I"$gen"
       -I"$root/winebench/busdriver" -I"$ddk")

objects=()
for src in "$@"; do
    obj="$out/$(basename "${src%.cpp}").o"
    "$cxx" "${flags[@]}" -c "$src" -o "$obj"
    objects+=("$obj")
done
"$cxx" -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--image-base,0x140000000 -Wl,--dynamicbase \
    -Wl,--nxcompat -Wl,--entry,DriverEntry "${objects[@]}" -o "$image" -lntoskrnl -lhal -lusbd

description=$(file "$image")
case "$description" in
*"PE32+ executable (native) x86-64"*) exit 0 ;;
*) echo "$description: not a native x86-64 image"; exit 1 ;;
esac
