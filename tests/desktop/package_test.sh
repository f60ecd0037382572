#!/usr/bin/env bash
# CPack's Debian package: its control fields (dependencies on Debian packages, found by
# dpkg-shlibdeps and added by hand), its files, and Debian's own checker, lintian, which must
# find no error and no warning.   package_test.sh BUILD_DIR
set -uo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# gzip: the test's package is thrown away, xz would only cost time.
cpack --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }
package=$(find "$out" -maxdepth 1 -name '*.deb' | head -n1)
[ -n "$package" ] || { echo "FAIL: no .deb"; exit 1; }

info=$(dpkg-deb -I "$package")
grep -q '^ Package: quorvex2$' <<<"$info" || fail "package name"
grep -q '^ Version: 1\.1' <<<"$info" || fail "version"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for needed in libc6 libqt6widgets6 libudev1 qt6-qpa-plugins fonts-liberation2; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# Every dependency must be a Debian package that exists.
for name in $(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g' | sort -u); do
  apt-cache show "$name" >/dev/null 2>&1 || dpkg-query -W "$name" >/dev/null 2>&1 || fail "unknown package $name"
done

files=$(dpkg-deb -c "$package" | awk '{print $6}')
for path in ./usr/bin/quorvex2 ./usr/share/applications/org.quorvex2.Quorvex2.desktop \
            ./usr/share/icons/hicolor/48x48/apps/quorvex2.png ./usr/share/icons/hicolor/256x256/apps/quorvex2.png \
            ./usr/lib/udev/rules.d/70-quorvex2-fido.rules ./usr/share/man/man1/quorvex2.1.gz \
            ./usr/share/doc/quorvex2/copyright ./usr/share/doc/quorvex2/changelog.gz \
            ./usr/share/metainfo/org.quorvex2.Quorvex2.metainfo.xml; do
  grep -qxF "$path" <<<"$files" || fail "$path not in the package"
done

if command -v lintian >/dev/null; then
  # Tags of level "info" and "pedantic" are advice; errors and warnings fail.
  report=$(lintian --fail-on error,warning "$package" 2>&1) ||
    fail "lintian: $(grep -v '^running with root privileges' <<<"$report")"
else
  fail "lintian is not installed (Debian package lintian)"
fi

[ $failures -eq 0 ] && echo "$(basename "$package"): Depends: $depends"
exit $((failures > 0))
