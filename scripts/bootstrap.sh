#!/usr/bin/env bash
# Installs what the project needs on a Debian machine; a no-op when all is there.
set -euo pipefail
packages=(cmake ninja-build make g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev libdw-dev libgtest-dev nlohmann-json3-dev libcli11-dev libtomlplusplus-dev
  libpugixml-dev libre2-dev  # JUnit reports and console patterns of scenario expectations
  sigrok-cli gtkwave gdb-multiarch lldb lcov valgrind  # lldb: the debugger tests run both debuggers
  clang libclang-rt-14-dev)  # the sanitizer build and the fuzz targets (libFuzzer)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "bootstrap: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
