#!/bin/sh
# Registers this bundle for the current user: the menu entry, the icons, and
# the handler of vantoro:// links, all in the user's XDG data and config
# homes, through xdg-utils. The bundle stays where it is; move it and run
# this again. uninstall.sh removes exactly what this adds.
set -eu

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
exe="$here/dorvan-builder"
entry=dorvan-builder.desktop
scheme=x-scheme-handler/vantoro
sizes="32 128 256"

case "$here" in
  *'
'*) echo "install.sh: the bundle's folder name holds a line break; move it elsewhere first" >&2; exit 1 ;;
esac
for tool in xdg-desktop-menu xdg-icon-resource xdg-mime; do
  command -v "$tool" >/dev/null 2>&1 || { echo "install.sh: $tool is missing (Debian: apt install xdg-utils)" >&2; exit 1; }
done
[ -x "$exe" ] || { echo "install.sh: $exe is missing" >&2; exit 1; }

# The program of an Exec key: bare when it is plain, otherwise quoted with the
# desktop entry's escapes (a backslash is written as four, `"`, `` ` `` and `$`
# take two backslashes, `%` doubles).
exec_program() {
  case "$1" in
    *[!A-Za-z0-9_/.+,-]*)
      printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')" ;;
    *) printf '%s' "$1" ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
exec_line="Exec=$(exec_program "$exe") %u"
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    Exec=*) printf '%s\n' "$exec_line" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$here/$entry" >"$work/$entry"

for size in $sizes; do
  xdg-icon-resource install --noupdate --mode user --context apps --size "$size" "$here/icons/$size.png" dorvan-builder
done
xdg-icon-resource forceupdate --mode user
xdg-desktop-menu install --mode user "$work/$entry"
xdg-mime default "$entry" "$scheme"
echo "Vantoro is installed for $(id -un); vantoro:// links now open $exe"
