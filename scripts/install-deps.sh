#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Idempotent: installs
# only what is missing. As root directly, otherwise through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-liberation2 libcrypto++-dev libudev-dev libfuse3-dev fuse3
  libgtest-dev libgmock-dev libbenchmark-dev libcbor-dev
  fido2-tools python3 python3-fido2
  xvfb xauth clang libclang-rt-14-dev desktop-file-utils
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
