#!/usr/bin/env bash
# Checks a built Debian package of the application: its control fields, that it carries every file a
# desktop install needs, that the desktop entry and lintian accept it, and that the executable it
# installs runs. Usage: tests/package/check_package.sh PACKAGE.deb
set -uo pipefail
deb=$1
failures=0
fail() { echo "package check failed: $*"; failures=$((failures + 1)); }

info=$(dpkg-deb --info "$deb") || { echo "package check failed: dpkg-deb cannot read $deb"; exit 1; }
for field in "Package: dnp3-tavrin" "Version: " "Architecture: " "Maintainer: " "Depends: " "Description: "; do
  grep -q "^ $field" <<<"$info" || fail "control has no '$field'"
done
# The dependencies come from the libraries of the executable and of its window module, so the window
# toolkit must be among them.
grep -q "^ Depends: .*libwebkit2gtk-4.1" <<<"$info" || fail "Depends does not name the web view's library"

contents=$(dpkg-deb --contents "$deb")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for path in \
  ./usr/bin/dnp3-tavrin \
  "./usr/lib/$multiarch/dnp3-tavrin/dnp3-tavrin-window.so" \
  ./usr/share/applications/dnp3-tavrin.desktop \
  ./usr/share/icons/hicolor/scalable/apps/dnp3-tavrin.svg \
  ./usr/share/icons/hicolor/256x256/apps/dnp3-tavrin.png \
  ./usr/share/man/man1/dnp3-tavrin.1.gz \
  "./usr/lib/$multiarch/wireshark/plugins/dnp3_tavrin.lua" \
  ./usr/share/doc/dnp3-tavrin/copyright \
  ./usr/share/doc/dnp3-tavrin/changelog.gz \
  ./usr/share/doc/dnp3-tavrin/LICENSE \
  ./usr/share/doc/dnp3-tavrin/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "no $path in the package"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/dnp3-tavrin.desktop" || fail "desktop-file-validate refused the entry"
version=$("$root/usr/bin/dnp3-tavrin" --version) || fail "the installed executable did not run"
[[ "$version" == "DNP3 Tavrin "* ]] || fail "--version printed '$version'"
# Without a display the installed program finds its window module and stops only for the display.
window_error=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/dnp3-tavrin" 2>&1 >/dev/null)
[[ "$window_error" == *"no display to open the window on"* ]] ||
  fail "the installed program did not reach its display check: $window_error"
man -l "$root/usr/share/man/man1/dnp3-tavrin.1.gz" >/dev/null 2>&1 || fail "the manual page does not format"

# Errors fail the check; warnings and notes are printed for the record.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reported errors"

if [ "$failures" -eq 0 ]; then echo "package check passed: $deb"; fi
[ "$failures" -eq 0 ]
