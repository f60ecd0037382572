#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the program, a valid desktop entry whose icon and
# command are installed, the icon in every hicolor size, valid AppStream metadata that launches
# that desktop entry and names the key's USB IDs, the manual page, and the udev rule.
#   install_test.sh BUILD_DIR
set -uo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

[ -x "$prefix/bin/quorvex2" ] || fail "bin/quorvex2 missing"
[ "$("$prefix/bin/quorvex2" --version)" = "Quorvex2 Ver. 1.1" ] || fail "the installed program does not run"

entry=$prefix/share/applications/org.quorvex2.Quorvex2.desktop
if [ -f "$entry" ]; then
  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  [ -z "$report" ] || fail "desktop-file-validate warns: $report"
  command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$prefix/bin/$command" ] || fail "Exec=$command is not the installed program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  for size in 16 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
    # Width and height are the big-endian words at bytes 16 and 20 of a PNG.
    dimensions=$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print $3*256+$4 "x" $7*256+$8}')
    [ "$(head -c4 "$png" 2>/dev/null | od -An -c | tr -d ' ')" = "211PNG" ] && [ "$dimensions" = "${size}x${size}" ] ||
      fail "icon $png: not a ${size}x${size} PNG ($dimensions)"
  done
else
  fail "share/applications/org.quorvex2.Quorvex2.desktop missing"
fi

# The software centres' entry: valid, its id the desktop entry's name.
metainfo=$prefix/share/metainfo/org.quorvex2.Quorvex2.metainfo.xml
if [ -f "$metainfo" ]; then
  report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
  id=$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$metainfo")
  launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
  [ "$launchable" = "$id.desktop" ] && [ -f "$prefix/share/applications/$launchable" ] ||
    fail "AppStream id $id launches '$launchable', not an installed desktop entry of that name"
  grep -q '<modalias>usb:v1209pB10Fd\*</modalias>' "$metainfo" || fail "AppStream metadata lacks the key's modalias"
else
  fail "share/metainfo/org.quorvex2.Quorvex2.metainfo.xml missing"
fi

manual=$prefix/share/man/man1/quorvex2.1.gz
if [ -f "$manual" ]; then
  warnings=$(zcat "$manual" | LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z - 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
  for section in NAME SYNOPSIS OPTIONS FILES "EXIT STATUS"; do
    zcat "$manual" | grep -q "^\.SH \"\?$section" || fail "man page lacks $section"
  done
else
  fail "share/man/man1/quorvex2.1.gz missing"
fi

rule=$prefix/lib/udev/rules.d/70-quorvex2-fido.rules
grep -q '^[^#].*SUBSYSTEM=="hidraw".*ATTRS{idVendor}=="1209".*ATTRS{idProduct}=="b10f".*TAG+="uaccess"' "$rule" 2>/dev/null ||
  fail "udev rule $rule missing or without the key's IDs and uaccess"

[ $failures -eq 0 ] && echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
exit $((failures > 0))
