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

# The program of an Exec key. Openers differ in how they read it: the
# generic xdg-open splits the line at spaces and knows no quotes, so a quoted
# path starts nothing there. A path that needs quoting (a space, a shell
# character, a `%`) is therefore replaced by a link of our own, in the XDG data
# home, that points at the executable; the application finds its modules
# beside the executable the link resolves to. Only when that path too would
# need quoting is the path quoted as the Desktop Entry rules say (a backslash
# is written as four, `"`, `` ` `` and `$` take two backslashes, `%` doubles).
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
link_dir="$data_home/dorvan-builder"
link="$link_dir/dorvan-builder"
plain() {
  case "$1" in
    *[!A-Za-z0-9_/.+,-]*)
      # Letters beyond ASCII need no quoting; test the rest byte by byte.
      case "$(printf '%s' "$1" | LC_ALL=C tr -d '\200-\377')" in
        *[!A-Za-z0-9_/.+,-]*) return 1 ;;
      esac ;;
  esac
  return 0
}
exec_program() {
  if plain "$1"; then
    printf '%s' "$1"
  elif plain "$link"; then
    mkdir -p "$link_dir"
    ln -sfn "$1" "$link"
    printf '%s' "$link"
  else
    echo "install.sh: $link_dir needs quoting in the menu entry; some openers cannot start it" >&2
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')"
  fi
}

# A link left by an earlier install in another folder goes; exec_program
# makes it anew when this folder needs it.
[ -L "$link" ] && rm -f "$link"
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
