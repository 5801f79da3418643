#!/bin/sh
# Compiles tallicom's sources to 32-bit x86 object files against the cross compiler's real kernel
# headers: proof that the driver uses nothing but the platform's kernel, framework and USB client
# interfaces as declared there.
# Usage: compile_real.sh REPOSITORY_ROOT OUTDIR
# Exit 77 (skipped) when the cross compiler is not installed.
set -e
root="$1"
out="$2"
cxx=${USBCOMM_CROSS_CXX:-i686-w64-mingw32-g++}
ddk=${USBCOMM_DDK_DIR:-/usr/i686-w64-mingw32/include/ddk}
if ! command -v "$cxx" >/dev/null 2>&1 || [ ! -d "$ddk" ]; then
    echo "usbcomm_real_kernel_compile: SKIPPED: $cxx or $ddk is not installed (package mingw-w64)"
    exit 77
fi
mkdir -p "$out"
for src in "$root"/usbcomm/logic/*.cpp "$root"/usbcomm/driver/*.cpp; do
    "$cxx" -std=c++17 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables \
        -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset \
        -DFT_REAL_KERNEL -Wall -Wextra -Werror -Wno-array-bounds \
        -I"$ddk" -I"$root/kmdf/include" -I"$root/winkernel/include" -I"$root/usbbus/include" \
        -I"$root/usbcomm/logic" -I"$root/usbcomm/driver" \
        -c "$src" -o "$out/$(basename "$src" .cpp).o"
    echo "compiled $src"
done
file "$out"/*.o | sed 's/^/  /'
