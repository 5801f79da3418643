#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine. Quick when everything is there already.
#
#   scripts/setup.sh          everything scripts/test.sh uses
#   scripts/setup.sh bench    only what scripts/bench.sh needs: the host build of the agent and the tools
set -euo pipefail

# The host build: the agent, the tools and (configured with them) the tests' framework.
bench_packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev
  nlohmann-json3-dev libsqlite3-dev)  # the station's plans and results, its history
packages=(
  "${bench_packages[@]}" make file libbenchmark-dev
  clang libclang-rt-14-dev           # sanitizers and the fuzz targets
  g++-arm-linux-gnueabihf qemu-user  # the handset build and running it here
  mingw-w64                          # the drivers' real Windows images
)
# Wine hosts brevicom's real image as a second, independent kernel; it is installed with what it recommends.
# Its 32-bit part (wine32, of the i386 architecture) hosts tallicom's 32-bit image.
wine_packages=(wine wine64 wine32:i386)

case "${1:-all}" in
  all) ;;
  bench) packages=("${bench_packages[@]}"); wine_packages=() ;;
  *) echo "setup: unknown argument '$1'; usage: scripts/setup.sh [bench]" >&2; exit 2 ;;
esac

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
missing=($(missing_of "${packages[@]}"))
missing_wine=($(missing_of "${wine_packages[@]}"))
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_wine[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]} ${missing_wine[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ ${#missing_wine[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ ${#missing_wine[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing_wine[@]}" >/dev/null
  fi
fi
