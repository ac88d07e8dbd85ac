#!/usr/bin/env bash
# Checks the package in folder $1 as Debian's tools do: the desktop entry it
# installs passes desktop-file-validate, and lintian reports no error and no
# warning. The user's guide must be in its documentation folder.
set -euo pipefail
debs=("$1"/kestrelwatch_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one package in $1, found: ${debs[*]}"; exit 1; }
deb="${debs[0]}"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

status=0
echo "== desktop-file-validate usr/share/applications/kestrelwatch.desktop"
desktop-file-validate "$root/usr/share/applications/kestrelwatch.desktop" || status=1

echo "== usr/share/doc/kestrelwatch/guide-ja.html"
# The page the user opens: it renders with every picture (they are inside it).
bash "$(dirname "${BASH_SOURCE[0]}")/../docs/guide_page.sh" "$root/usr/share/doc/kestrelwatch/guide-ja.html" ||
  { echo "the user's guide page is missing from the package or does not render whole"; status=1; }

echo "== lintian $(basename "$deb")"
# Errors and warnings fail the check; notes are shown.
lintian --fail-on error,warning --info "$deb" || status=1
exit $status
