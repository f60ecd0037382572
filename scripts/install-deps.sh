#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Idempotent: installs
# only what is missing, and asks for nothing when nothing is. As root directly, otherwise
# through sudo, after saying which packages are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-liberation2 libcrypto++-dev libudev-dev libfuse3-dev fuse3
  libgtest-dev libgmock-dev libbenchmark-dev libcbor-dev
  fido2-tools python3 python3-fido2
  xvfb xauth clang libclang-rt-14-dev desktop-file-utils
  qt6-wayland weston lintian appstream man-db
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -eq 0 ]; then
  echo "Missing Debian packages: ${missing[*]}; installing them with apt-get."
elif command -v sudo >/dev/null; then
  as_root=(sudo)
  echo "Missing Debian packages: ${missing[*]}; installing them with sudo apt-get (sudo may ask for your password)."
else
  echo "Missing Debian packages: ${missing[*]}; sudo is not installed, so install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
