#!/usr/bin/env bash
# scripts/run.sh's own options and its look for an attached key, with stand-ins for the programs
# and for /sys/class/hidraw: which virtual key it starts (if any) and what the program is given,
# and that a bad --virtual-key is refused before anything is installed or built.
#   run_options_test.sh REPO
set -uo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
oneline() { [ -e "$1" ] && printf '%s\n' "$(tr '\n' ' ' <"$1" | sed 's/ $//')"; }

# A copy of run.sh in a tree of its own, where installing and building only leave a note.
install -D -m 755 "$repo/scripts/run.sh" "$work/repo/scripts/run.sh"
mkdir -p "$work/bin" "$work/tmp" "$work/build/tools/virtual-key" "$work/build/proj.linux"
stub() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1"
  chmod 755 "$1"
}
stub "$work/repo/scripts/install-deps.sh" "echo install-deps >>'$work/calls'"
stub "$work/bin/cmake" "echo cmake >>'$work/calls'"
# The key notes its arguments, says where it is and waits to be stopped; "ctl quit" fails, so
# run.sh falls back to SIGTERM.
stub "$work/build/tools/virtual-key/virtual-key" "[ \"\$1\" = run ] || exit 1
echo \"\$*\" >'$work/virtual-key.args'
while [ \$# -gt 0 ]; do [ \"\$1\" = --dir ] && dir=\$2; shift; done
echo \"device \$dir/fido-key\"
exec sleep 30"
stub "$work/build/proj.linux/quorvex2" "echo \"\$*\" >'$work/quorvex2.args'"

# Made-up hidraw devices in sysfs: a FIDO key of any maker (its report descriptor opens with the
# usage page 0xF1D0), the supported model (found by its IDs, whatever its descriptor), a mouse.
add_device() {
  local device=$work/sys/hidraw$2/device
  mkdir -p "$device"
  case $1 in
    fido) printf 'HID_ID=0003:00001050:00000407\n' >"$device/uevent"
          printf '\x06\xd0\xf1\x09\x01\xa1\x01' >"$device/report_descriptor" ;;
    b10f) printf 'HID_ID=0003:00001209:0000B10F\n' >"$device/uevent"
          printf '\x05\x01\x09\x02' >"$device/report_descriptor" ;;
    mouse) printf 'HID_ID=0003:0000046D:0000C077\n' >"$device/uevent"
           printf '\x05\x01\x09\x02\xa1\x01' >"$device/report_descriptor" ;;
  esac
}
run() {
  rm -rf "$work/sys" "$work/calls" "$work/virtual-key.args" "$work/quorvex2.args"
  mkdir -p "$work/sys"
  local number=0 kind
  for kind in $1; do add_device "$kind" $number; number=$((number + 1)); done
  shift
  env -u WAYLAND_DISPLAY DISPLAY=:99 PATH="$work/bin:$PATH" TMPDIR="$work/tmp" \
    QUORVEX_HIDRAW_SYSFS="$work/sys" "$@" >"$work/out" 2>"$work/err"
}

# name | run.sh arguments | attached devices | arguments the virtual key gets ("-": not started)
# | arguments the program gets; the last two are patterns, read as one line
key='--device .*/quorvex2-virtual-key\.[^/ ]*/fido-key'
# The demo key's five passkeys; the supported model shows them through its passkey option.
passkeys='(--passkey \{"rpId": [^}]*\} ){5}'
cases=(
  "nothing attached|||run --dir [^ ]* --profile prototype --passkey-preview $passkeys--auto|^$key$"
  "a mouse is no key||mouse|run --dir [^ ]* --profile prototype --passkey-preview $passkeys--auto|^$key$"
  "a FIDO key of any maker is used||mouse fido|-|^$"
  "the supported model is used||b10f|-|^$"
  "standard, asked for|--virtual-key standard||--profile standard $passkeys--auto|^$key$"
  "standard-preview, written with =|--virtual-key=standard-preview||--profile standard-preview $passkeys--auto|^$key$"
  "prototype, asked for|--virtual-key prototype||--profile prototype --passkey-preview $passkeys--auto|^$key$"
  "asked for beside a real key|--virtual-key standard|fido|--profile standard $passkeys--auto|^$key$"
  "turned off|--no-virtual-key||-|^$"
  "a device given instead|--device /dev/hidraw7||-|^--device /dev/hidraw7$"
  "other arguments go to the program|--virtual-key standard -platform offscreen||--profile standard $passkeys--auto|^$key -platform offscreen$"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name arguments attached key_pattern program_pattern <<<"$entry"
  read -ra argv <<<"$arguments"
  run "$attached" QUORVEX_PREBUILT="$work/build" "$work/repo/scripts/run.sh" "${argv[@]}"
  status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status; standard error: $(cat "$work/err")"
  if [ "$key_pattern" = - ]; then
    [ ! -e "$work/virtual-key.args" ] || fail "$name: a virtual key was started: $(cat "$work/virtual-key.args")"
  else
    oneline "$work/virtual-key.args" | grep -Eq -- "$key_pattern" ||
      fail "$name: the virtual key got: $(oneline "$work/virtual-key.args" || echo "(not started)")"
  fi
  oneline "$work/quorvex2.args" | grep -Eq -- "$program_pattern" ||
    fail "$name: the program got: $(oneline "$work/quorvex2.args" || echo "(not started)")"
  [ -z "$(ls "$work/tmp")" ] || fail "$name: left in the temporary folder: $(ls "$work/tmp")"
  rm -rf "${work:?}/tmp/"*
done

# Refused with status 2 and one line on standard error, before installing or building: no
# QUORVEX_PREBUILT here, so anything further would show in the notes.
# name | run.sh arguments | pattern of standard error
refusals=(
  "unknown profile|--virtual-key fingerprint|^run\.sh: unknown virtual key profile 'fingerprint' \(prototype, standard, standard-preview\)$"
  "unknown profile after =|--virtual-key=Standard|^run\.sh: unknown virtual key profile 'Standard' "
  "empty profile|--virtual-key=|^run\.sh: unknown virtual key profile '' "
  "no profile|--virtual-key|^run\.sh: --virtual-key needs a profile "
  "an option is no profile|--virtual-key --device /dev/hidraw7|^run\.sh: unknown virtual key profile '--device' "
)
for entry in "${refusals[@]}"; do
  IFS='|' read -r name arguments err_pattern <<<"$entry"
  read -ra argv <<<"$arguments"
  run "" "$work/repo/scripts/run.sh" "${argv[@]}"
  status=$?
  [ "$status" -eq 2 ] || fail "$name: exit status $status, expected 2"
  { [ "$(wc -l <"$work/err")" -eq 1 ] && grep -Eq -- "$err_pattern" "$work/err"; } ||
    fail "$name: standard error: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "$name: standard output: $(cat "$work/out")"
  [ ! -e "$work/calls" ] || fail "$name: went on to $(oneline "$work/calls")"
  { [ ! -e "$work/virtual-key.args" ] && [ ! -e "$work/quorvex2.args" ]; } || fail "$name: started a program"
done

[ $failures -eq 0 ] && echo "all run.sh option checks passed"
exit $((failures > 0))
