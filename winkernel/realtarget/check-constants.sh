#!/bin/sh
# Proves that the stand-in's numbers and record layouts are the platform's: every constant the
# stand-in headers define (status codes, major and minor functions, control codes, flags...) and
# the sizes and field offsets of the records drivers exchange are compiled into assertions,
# which are then checked against the platform's own headers with the cross compiler.
#
# Usage: check-constants.sh OUTPUT_DIR
# Exit 77 (skipped) when the cross compiler is not installed.
set -eu

out=${1:-check-constants}
here=$(cd "$(dirname "$0")" && pwd)
inc=$here/../include
cxx=${FT_MINGW_CXX:-x86_64-w64-mingw32-g++}
host_cxx=${CXX:-c++}
ddk=${FT_MINGW_DDK:-/usr/x86_64-w64-mingw32/include/ddk}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "SKIPPED: $cxx not found; install the mingw-w64 package"
    exit 77
fi
if ! command -v python3 >/dev/null 2>&1; then
    echo "SKIPPED: python3 not found"
    exit 77
fi
mkdir -p "$out"

# 1. A host program, built against the stand-in, prints the stand-in's values as assertions.
python3 "$here/constants.py" "$inc" > "$out/dump.cpp"
"$host_cxx" -std=c++20 -fshort-wchar -w -I"$inc" "$out/dump.cpp" -o "$out/dump"
"$out/dump" > "$out/assertions.cpp"

# 2. The assertions must hold with the platform's headers.
"$cxx" -std=c++17 -fsyntax-only -w -DFT_REAL_KERNEL -I"$inc" -I"$ddk" "$out/assertions.cpp"
echo "OK: $(grep -c static_assert "$out/assertions.cpp") constants and layouts agree with the platform's headers"
