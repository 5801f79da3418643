#!/bin/sh
# Compiles the framework layer to object files against the cross compiler's real x86-64 kernel
# headers: proof that it uses nothing but the platform's kernel and USB client interfaces.
# Usage: compile-real.sh OUTDIR SOURCE...   (run from the kmdf directory)
# Exit 77 (skipped) when the cross compiler is not installed. -Wno-array-bounds: the cross
# compiler's own intrinsic headers (reads of the processor block through gs) trip that check at -O2.
set -e
out="$1"
shift
cxx=x86_64-w64-mingw32-g++
ddk=/usr/x86_64-w64-mingw32/include/ddk
if ! command -v "$cxx" >/dev/null 2>&1 || [ ! -d "$ddk" ]; then
    echo "kmdf_real_kernel_compile: SKIPPED: $cxx or $ddk is not installed (package mingw-w64)"
    exit 77
fi
mkdir -p "$out"
for src in "$@"; do
    obj="$out/$(basename "$src" .cpp).o"
    "$cxx" -std=c++17 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables \
        -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset \
        -DFT_REAL_KERNEL -Wall -Wextra -Werror -Wno-array-bounds \
        -I"$ddk" -Iinclude -I../winkernel/include -I../usbbus/include \
        -c "$src" -o "$obj"
    echo "compiled $src"
done
file "$out"/*.o | sed 's/^/  /'
