#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the program and runs it; other arguments go to the
# program (e.g. --device PATH).
#
# Without a FIDO key attached (and no --device given), a virtual key stands in for one: it
# enrols fingerprints and takes touches by itself, holds five passkeys on three sites, and is
# stopped and unmounted when the window closes. A FIDO key is any hidraw device whose report descriptor opens with the FIDO usage
# page (0xF1D0), so a key of another maker is used as it is; a key of the supported model
# (1209:B10F) counts as well.
#   --virtual-key PROFILE (or --virtual-key=PROFILE) picks the kind of virtual key, and starts it
#     even when a key is attached: prototype (the supported model, the default), standard (a
#     CTAP 2.1 fingerprint key, option "bioEnroll", command 0x09) or standard-preview (the same
#     key, its fingerprints through the preview command 0x40). Another name is refused with
#     status 2 before anything is installed or built. The prototype gets its passkey option
#     (--passkey-preview: passkeys through the preview command 0x41), so every kind of virtual
#     key shows its passkeys.
#   --no-virtual-key never starts one.
# Without a display (neither DISPLAY nor WAYLAND_DISPLAY), a scripted tour runs instead of the
# window: it clicks through every screen against a virtual key of its own (of the supported
# model, whatever --virtual-key says) and saves screenshots into screenshots/.
#
# QUORVEX_PREBUILT=DIR skips the set-up and the build and runs the programs built in DIR.
# QUORVEX_HIDRAW_SYSFS=DIR looks for attached keys in DIR instead of /sys/class/hidraw (tests
# give it a folder of made-up devices).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# virtual_key: yes (when no key is attached), no, or always (--virtual-key given).
virtual_key=yes
profile=prototype
program_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --no-virtual-key) virtual_key=no ;;
    --virtual-key=*) virtual_key=always profile=${1#--virtual-key=} ;;
    --virtual-key)
      [ $# -ge 2 ] || { echo "run.sh: --virtual-key needs a profile (prototype, standard, standard-preview)" >&2; exit 2; }
      virtual_key=always profile=$2
      shift
      ;;
    *) program_args+=("$1") ;;
  esac
  shift
done
case $profile in
  prototype | standard | standard-preview) ;;
  *)
    echo "run.sh: unknown virtual key profile '$profile' (prototype, standard, standard-preview)" >&2
    exit 2
    ;;
esac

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
  # The tour starts a key of its own, always of the supported model.
  [ $virtual_key != always ] || [ "$profile" = prototype ] ||
    echo "The tour's key is of the supported model: --virtual-key $profile applies to the window only."
  exec "$build/tools/tour/quorvex2-tour" --screenshots "$repo/screenshots"
fi

# An attached key shows in sysfs without opening anything: the supported model as
# HID_ID=<bus>:<vendor>:<product> in uevent, any FIDO key by its report descriptor, which opens
# with the usage page item 06 D0 F1 (usage page 0xF1D0).
hidraw_sysfs=${QUORVEX_HIDRAW_SYSFS:-/sys/class/hidraw}
key_attached() {
  local device
  for device in "$hidraw_sysfs"/*/device; do
    if [ -r "$device/uevent" ] && grep -qi "^HID_ID=[0-9a-f]*:0*1209:0*B10F$" "$device/uevent"; then
      return 0
    fi
    if [ -r "$device/report_descriptor" ] &&
      [ "$(od -An -N3 -tx1 "$device/report_descriptor" | tr -d ' \n')" = 06d0f1 ]; then
      return 0
    fi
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

start_key=no
if [ $virtual_key = always ]; then
  start_key=yes
  why="Using a virtual key ($profile)"
elif [ $virtual_key = yes ] && [ $device_given = no ] && ! key_attached; then
  start_key=yes
  why="No FIDO key attached: using a virtual key ($profile)"
fi
# The virtual key's passkeys, as a newcomer might have them: five on three sites, one of them
# under the same person's name on two sites.
demo_passkeys=(
  '{"rpId": "example.com", "rpName": "Example", "userId": "5a6f652d6d75656c", "userName": "zoe.mueller@example.com", "displayName": "Zoë Müller"}'
  '{"rpId": "example.com", "rpName": "Example", "userId": "73616d2d6c656521", "userName": "sam.lee@example.com", "displayName": "Sam Lee"}'
  '{"rpId": "login.example.org", "rpName": "Example Login", "userId": "0f3c9a7e21d4b856", "userName": "zmueller", "displayName": "Zoë Müller"}'
  '{"rpId": "login.example.org", "rpName": "Example Login", "userId": "9b1e47c2a05d3f68", "userName": "ops-admin", "displayName": "Operations Admin"}'
  '{"rpId": "shop.example.net", "rpName": "Example Shop", "userId": "4a6f73e9a1f0c2d3", "userName": "jose@example.net", "displayName": "José Álvarez"}'
)
if [ $start_key = yes ]; then
  key_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvex2-virtual-key.XXXXXX")
  key_args=(--profile "$profile")
  [ "$profile" != prototype ] || key_args+=(--passkey-preview)
  for passkey in "${demo_passkeys[@]}"; do key_args+=(--passkey "$passkey"); done
  "$build/tools/virtual-key/virtual-key" run --dir "$key_dir" "${key_args[@]}" --auto-touch 1500 --auto-finger 700:0,3,0 \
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
  echo "$why at $device (it enrols and takes touches by itself"
  echo "and holds five passkeys; --no-virtual-key turns it off). It stops when the window closes."
  program_args=(--device "$device" "${program_args[@]}")
fi

status=0
"$build/proj.linux/quorvex2" "${program_args[@]}" || status=$?
exit $status
