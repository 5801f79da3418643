#!/bin/sh
# Builds the wktest driver as a real x86-64 Windows kernel driver image with the mingw-w64
# cross compiler and the platform's own kernel headers, and checks that the result is a
# PE32+ native-subsystem image importing only kernel modules.
#
# Usage: build-real.sh OUTPUT_DIR
# Exit 77 (skipped) when the cross compiler is not installed (apt package: mingw-w64).
set -eu

out=${1:-build-real}
here=$(cd "$(dirname "$0")" && pwd)
src=$here/..
cxx=${FT_MINGW_CXX:-x86_64-w64-mingw32-g++}
ddk=${FT_MINGW_DDK:-/usr/x86_64-w64-mingw32/include/ddk}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "SKIPPED: $cxx not found; install the mingw-w64 package to build real driver images"
    exit 77
fi
if ! command -v file >/dev/null 2>&1; then
    echo "SKIPPED: the file command is missing (apt package: file)"
    exit 77
fi
if [ ! -f "$ddk/wdm.h" ]; then
    echo "SKIPPED: kernel headers not found in $ddk"
    exit 77
fi

mkdir -p "$out"
image=$out/wktest.sys
"$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -DFT_REAL_KERNEL \
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables \
    -nostdlib -nostartfiles \
    -Wl,--subsystem,native -Wl,--image-base,0x140000000 -Wl,--dynamicbase -Wl,--nxcompat \
    -Wl,--entry,DriverEntry \
    -I"$src/include" -I"$src/testdriver" -I"$ddk" \
    "$src/testdriver/wktest_driver.cpp" -o "$image" -lntoskrnl

kind=$(file -b "$image")
echo "$image: $kind"
case "$kind" in
*"PE32+ executable (native) x86-64"*) ;;
*)
    echo "FAILED: expected a PE32+ native x86-64 image"
    exit 1
    ;;
esac

# Only kernel modules may be imported.
objdump=${FT_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
if command -v "$objdump" >/dev/null 2>&1; then
    imports=$("$objdump" -p "$image" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    echo "imports: $(echo $imports)"
    for dll in $imports; do
        case "$dll" in
        ntoskrnl.exe | hal.dll | usbd.sys) ;;
        *)
            echo "FAILED: imports $dll, which is not a kernel module"
            exit 1
            ;;
        esac
    done
fi
echo "OK"
