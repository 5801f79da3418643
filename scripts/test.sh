#!/usr/bin/env bash
# Builds everything and runs every test: the host build (with the Windows trees, whose kernel images and
# installation files it checks), the same tests under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and the handset's own ARM build of the agent run end to end
# under qemu user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
out=${BUILD_DIR:-build}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}
# Sanitizer builds: light optimisation and line tables only, which keeps them quick to build and their reports
# readable; the host build above is the one that proves the -O2 build warning-free. The host build alone makes
# the Windows trees (the real images and programs); the sanitizer builds leave them out, as their tests do.
sanitized() { # dir, sanitizers
  cmake -G Ninja -S . -B "$1" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DFT_SANITIZE="$2" -DFT_CROSS_TREES=OFF >/dev/null
}

echo "== host build and tests"
configure "$out/host"
ninja -C "$out/host" -j "$jobs"
ctest --test-dir "$out/host" -j "$jobs" --output-on-failure --timeout 600

echo "== address and undefined-behaviour sanitizers"
sanitized "$out/asan" address,undefined
ninja -C "$out/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" ctest --test-dir "$out/asan" -j "$jobs" --output-on-failure --timeout 900 -LE no-sanitizer

echo "== thread sanitizer"
sanitized "$out/tsan" thread
ninja -C "$out/tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$out/tsan" -j "$jobs" --output-on-failure --timeout 900 -LE no-sanitizer

echo "== handset build (static 32-bit ARM) end to end under qemu"
cmake -G Ninja -S . -B "$out/arm" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DFT_AGENT_ONLY=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$out/arm" -j "$jobs"
file "$out/arm/agent/testagent" | grep -q "ELF 32-bit LSB executable, ARM" || { echo "not an ARM executable"; exit 1; }
qemu-arm "$out/arm/handset/device-backend-check"
TESTAGENT_BIN="$PWD/$out/arm/agent/testagent" TESTAGENT_RUNNER=qemu-arm \
  ctest --test-dir "$out/host" -j "$jobs" --output-on-failure --timeout 900 -L e2e

# With an Android NDK installed, the bionic build of the agent is built as well (it cannot run here).
ndk=${ANDROID_NDK_HOME:-${ANDROID_NDK_ROOT:-}}
if [ -n "$ndk" ] && [ -f "$ndk/build/cmake/android.toolchain.cmake" ]; then
  echo "== handset build with the NDK (built only)"
  cmake -G Ninja -S . -B "$out/ndk" -DCMAKE_TOOLCHAIN_FILE="$ndk/build/cmake/android.toolchain.cmake" \
    -DANDROID_ABI=armeabi-v7a -DANDROID_PLATFORM=android-28 -DFT_AGENT_ONLY=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$out/ndk" -j "$jobs" testagent
fi

echo "== fuzz targets, each for a bounded time"
cmake -G Ninja -S . -B "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DFT_FUZZ=ON -DFT_CROSS_TREES=OFF -DFT_FUZZ_SECONDS="${FUZZ_SECONDS:-10}" >/dev/null
ninja -C "$out/fuzz" -j "$jobs" fuzzers
ctest --test-dir "$out/fuzz" -j "$jobs" --output-on-failure -L fuzz

echo "== all tests passed"
