#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine. Quick when everything is there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ make file
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev           # sanitizers and the fuzz targets
  g++-arm-linux-gnueabihf qemu-user  # the handset build and running it here
  mingw-w64                          # the drivers' real Windows images
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
