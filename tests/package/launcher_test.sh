#!/usr/bin/env bash
# The launcher starts the program found beside it, in the per-user folder,
# which it creates: $XDG_DATA_HOME/kestrelwatch, or ~/.local/share/kestrelwatch
# when XDG_DATA_HOME is unset or empty. Arguments pass through.
set -euo pipefail
launcher="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A copy in a folder with a space and Japanese characters, beside a stand-in
# program that reports where it runs; started through a symbolic link, as a
# link in another folder would start it.
bin="$tmp/プログラム dir/bin"
mkdir -p "$bin" "$tmp/elsewhere" "$tmp/links"
cp "$launcher" "$bin/kestrelwatch-launch"
printf '#!/bin/sh\nprintf "%%s|%%s\\n" "$(pwd)" "$*"\n' > "$bin/kestrelwatch"
chmod +x "$bin/kestrelwatch-launch" "$bin/kestrelwatch"
ln -s "$bin/kestrelwatch-launch" "$tmp/links/kestrelwatch-launch"

status=0
check() {
  local name="$1" expected="$2" got
  shift 2
  got=$(cd "$tmp/elsewhere" && env "$@" 2>&1) || true
  if [ "$got" = "$expected" ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: expected '$expected', got '$got'"
    status=1
  fi
}
check "XDG_DATA_HOME set" "$tmp/data/kestrelwatch|" \
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" "$bin/kestrelwatch-launch"
check "XDG_DATA_HOME unset" "$tmp/home/.local/share/kestrelwatch|" \
  -u XDG_DATA_HOME HOME="$tmp/home" "$bin/kestrelwatch-launch"
check "XDG_DATA_HOME empty" "$tmp/home/.local/share/kestrelwatch|" \
  HOME="$tmp/home" XDG_DATA_HOME= "$bin/kestrelwatch-launch"
check "through a link, by PATH, with arguments" "$tmp/data/kestrelwatch|-a b" \
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" PATH="$tmp/links:$PATH" kestrelwatch-launch -a b
# The folder it creates is the user's alone; one that exists keeps its mode.
mode=$(stat -c %a "$tmp/data/kestrelwatch")
if [ "$mode" = "700" ]; then echo "ok: created 0700"; else echo "FAILED: created $mode, not 700"; status=1; fi
mkdir -p "$tmp/shared/kestrelwatch" && chmod 750 "$tmp/shared/kestrelwatch"
check "existing folder" "$tmp/shared/kestrelwatch|" HOME="$tmp/home" XDG_DATA_HOME="$tmp/shared" "$bin/kestrelwatch-launch"
mode=$(stat -c %a "$tmp/shared/kestrelwatch")
if [ "$mode" = "750" ]; then echo "ok: existing folder untouched"; else echo "FAILED: existing folder now $mode"; status=1; fi
# A per-user folder that cannot be made: the launcher stops with an error
# instead of starting the program somewhere else.
touch "$tmp/file"
check "folder cannot be made" "mkdir: cannot create directory '$tmp/file': Not a directory" \
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/file" LC_ALL=C "$bin/kestrelwatch-launch"
exit $status
