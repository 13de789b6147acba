#!/bin/sh
# Removes what install.sh registered for the current user: the menu entry,
# the icons, the handler of vantoro:// links and the link to the executable
# that it may have made. The bundle folder itself is
# left alone; delete it by hand.
set -eu

entry=dorvan-builder.desktop
scheme=x-scheme-handler/vantoro
sizes="32 128 256"

for tool in xdg-desktop-menu xdg-icon-resource; do
  command -v "$tool" >/dev/null 2>&1 || { echo "uninstall.sh: $tool is missing (Debian: apt install xdg-utils)" >&2; exit 1; }
done

xdg-desktop-menu uninstall --mode user "$entry"
for size in $sizes; do
  xdg-icon-resource uninstall --noupdate --mode user --context apps --size "$size" dorvan-builder
done
xdg-icon-resource forceupdate --mode user

# xdg-mime can set a default but not remove one: take our entry out of the
# user's list of defaults for the scheme, leaving every other line as it is.
for list in "${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list" \
            "${XDG_DATA_HOME:-$HOME/.local/share}/applications/mimeapps.list" \
            "${XDG_DATA_HOME:-$HOME/.local/share}/applications/defaults.list"; do
  [ -f "$list" ] || continue
  awk -v key="$scheme" -v entry="$entry" '
    index($0, key "=") == 1 {
      n = split(substr($0, length(key) + 2), apps, ";")
      kept = ""
      for (i = 1; i <= n; i++) if (apps[i] != "" && apps[i] != entry) kept = kept apps[i] ";"
      if (kept == "") next
      print key "=" kept
      next
    }
    { print }
  ' "$list" >"$list.tmp" && mv "$list.tmp" "$list"
done
# The link that install.sh makes for a bundle folder whose path needs quoting.
link_dir="${XDG_DATA_HOME:-$HOME/.local/share}/dorvan-builder"
if [ -L "$link_dir/dorvan-builder" ]; then
  rm -f "$link_dir/dorvan-builder"
  rmdir "$link_dir" 2>/dev/null || true
fi
echo "Vantoro is no longer registered for $(id -un)"
