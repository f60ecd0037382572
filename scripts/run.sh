#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the program and runs it; other arguments go to the
# program (e.g. --device PATH).
#
# Without a supported key attached (and no --device given), a virtual key stands in for one:
# it enrols fingerprints and takes touches by itself, and is stopped and unmounted when the
# window closes. --no-virtual-key turns that off.
# Without a display (neither DISPLAY nor WAYLAND_DISPLAY), a scripted tour runs instead of the
# window: it clicks through every screen against a virtual key and saves screenshots into
# screenshots/.
#
# QUORVEX_PREBUILT=DIR skips the set-up and the build and runs the programs built in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

virtual_key=yes
program_args=()
for argument in "$@"; do
  case $argument in
    --no-virtual-key) virtual_key=no ;;
    *) program_args+=("$argument") ;;
  esac
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  targets=(quorvex2-tour virtual-key)
else
  targets=(quorvex2 virtual-key)
fi

if [ -n "${QUORVEX_PREBUILT:-}" ]; then
  build=$QUORVEX_PREBUILT
else
  scripts/install-deps.sh
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_SANITIZE= \
        -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --parallel 2 --target "${targets[@]}"
fi

if [ "${targets[0]}" = quorvex2-tour ]; then
  echo "No display: running the scripted tour against a virtual key (screenshots in $repo/screenshots)."
  exec "$build/tools/tour/quorvex2-tour" --screenshots "$repo/screenshots"
fi

# A supported key shows in sysfs as HID_ID=<bus>:<vendor>:<product> without opening anything.
supported_key_attached() {
  local uevent
  for uevent in /sys/class/hidraw/*/device/uevent; do
    [ -r "$uevent" ] || continue
    if grep -qi "^HID_ID=[0-9a-f]*:0*1209:0*B10F$" "$uevent"; then return 0; fi
  done
  return 1
}

device_given=no
for argument in "${program_args[@]}"; do
  case $argument in --device|--device=*) device_given=yes ;; esac
done

key_dir=
key_pid=
key_started=no
stop_virtual_key() {
  [ -n "$key_pid" ] || return 0
  "$build/tools/virtual-key/virtual-key" ctl "$key_dir/control.sock" quit >/dev/null 2>&1 ||
    kill -TERM "$key_pid" 2>/dev/null || true
  wait "$key_pid" 2>/dev/null || true
  rm -rf "$key_dir"
  [ $key_started = no ] || echo "The virtual key is stopped and unmounted."
}
trap stop_virtual_key EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if [ $virtual_key = yes ] && [ $device_given = no ] && ! supported_key_attached; then
  key_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvex2-virtual-key.XXXXXX")
  "$build/tools/virtual-key/virtual-key" run --dir "$key_dir" --auto-touch 1500 --auto-finger 700:0,3,0 \
    >"$key_dir/key.out" &
  key_pid=$!
  for _ in $(seq 100); do
    grep -q '^device ' "$key_dir/key.out" 2>/dev/null && break
    kill -0 "$key_pid" 2>/dev/null || { echo "The virtual key did not start." >&2; exit 1; }
    sleep 0.1
  done
  device=$(sed -n 's/^device //p' "$key_dir/key.out")
  [ -n "$device" ] || { echo "The virtual key did not start." >&2; exit 1; }
  key_started=yes
  echo "No supported key attached: using a virtual key at $device (it enrols and takes touches by itself;"
  echo "--no-virtual-key turns it off). It stops when the window closes."
  program_args=(--device "$device" "${program_args[@]}")
fi

status=0
"$build/proj.linux/quorvex2" "${program_args[@]}" || status=$?
exit $status
