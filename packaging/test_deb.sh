#!/usr/bin/env bash
# The Debian package of a build, tried as a user of Debian 12 would: made by
# `cpack -G DEB`, checked by lintian (no error), installed with apt, its
# desktop entry and AppStream metadata validated where they were installed,
# started under Xvfb from the menu entry and from a vantoro:// link to its
# loader page, and removed again, leaving none of its files behind.
#   packaging/test_deb.sh [build folder]     (default: build-test; needs root or sudo)
# The package installs system-wide for the few seconds of the test: run it
# where nothing else uses an installed dorvan-builder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-test}" && pwd)
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
say() { printf 'test_deb: %s\n' "$*"; }

if dpkg-query -W -f='${Status}' dorvan-builder 2>/dev/null | grep -q "install ok installed"; then
  say "dorvan-builder is already installed; remove it first (apt remove dorvan-builder)" >&2
  exit 1
fi

work=$(mktemp -d)
# apt reads the package as its own unprivileged user.
chmod 755 "$work"
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive as_root apt-get purge -y -qq dorvan-builder >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

say "cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/*.deb)
chmod 644 "$deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

# Nothing but the package layout under /usr.
stray=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v -E '^\./$|^\./usr/$|^\./usr/(bin|lib|share)/' || true)
[ -z "$stray" ] || { say "files outside /usr/{bin,lib,share}: $stray" >&2; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q 'libwebkitgtk-6.0-4' \
  || { say "the dependencies were not taken from the linked libraries" >&2; exit 1; }

say "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"

say "apt install"
installed=1
DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" \
  || { cat "$work/apt.log" >&2; exit 1; }
dpkg -L dorvan-builder | sort >"$work/files"
for f in /usr/bin/dorvan-builder /usr/lib/dorvan-builder/libdorvan-builder.so \
         /usr/lib/dorvan-builder/libdorvan-builder-reporter.so \
         /usr/lib/dorvan-builder/libdorvan-builder-http.so \
         /usr/lib/dorvan-builder/web-process/libdorvan-builder-web.so; do
  grep -qx "$f" "$work/files" || { say "$f is not in the package" >&2; exit 1; }
done

say "desktop-file-validate, appstreamcli validate"
desktop-file-validate /usr/share/applications/dorvan-builder.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.dazadozari.dorvanbuilder.metainfo.xml

say "start from the menu entry and from a vantoro:// link"
DORVAN_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1 python3 "$root/packaging/test_deb_start.py" -v

say "apt remove"
DEBIAN_FRONTEND=noninteractive as_root apt-get purge -y -qq dorvan-builder >"$work/apt.log" \
  || { cat "$work/apt.log" >&2; exit 1; }
installed=0
left=$(while IFS= read -r f; do [ -f "$f" ] || [ -L "$f" ] && printf '%s\n' "$f"; done <"$work/files" || true)
[ -z "$left" ] || { say "left after removal: $left" >&2; exit 1; }
[ ! -e /usr/lib/dorvan-builder ] || { say "/usr/lib/dorvan-builder is left after removal" >&2; exit 1; }
say "passed"
