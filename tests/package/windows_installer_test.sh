#!/usr/bin/env bash
# The Windows installer touches only its own: the installer of a portable
# folder of stand-in files (the real installer script, the real file lists),
# run silently under Wine in a fresh prefix:
#   - into another program's folder: refused with status 2, the folder left as
#     it was and its uninstall.exe never run, with and without an install of
#     ours registered;
#   - a first install and a reinstall over it (the earlier uninstaller runs in
#     place; a file of the user's there stays);
#   - /D= a new folder: the install moves (the earlier one removed by its own
#     uninstaller, the registry names the new folder);
#   - with the registry's key gone: a folder of only our files is ours, one
#     that also holds another file is not.
#
#   tests/package/windows_installer_test.sh ROOT
set -uo pipefail
root="$(cd "$1" && pwd)"
WINE_DIR=/usr/lib/wine
WINE="$WINE_DIR/wine64"
WINESERVER="$WINE_DIR/wineserver"

work="$(mktemp -d /tmp/kw-installer-test-XXXXXX)"
export WINEPREFIX="$work/prefix"
cleanup() {
  env HOME="$work/home" "$WINESERVER" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
w() {
  env -u DISPLAY HOME="$work/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 LC_ALL=C.UTF-8 "$@"
}

# The portable folder's stand-ins: names as the real one has them.
stage="$work/stage/Kestrelwatch-0.0.1-windows-x64"
mkdir -p "$stage/platforms" "$stage/licenses" "$stage/resources"
for file in kestrelwatch.exe kestrelwatch-filecam.exe Qt6Core.dll LICENSE.txt qt.conf \
            platforms/qwindows.dll licenses/README.txt resources/icon_on.png; do
  echo "kestrelwatch $file" > "$stage/$file"
done
installer="$work/out/Kestrelwatch-0.0.1-setup-x64.exe"
mkdir -p "$work/out"
bash "$root/scripts/windows-installer" "$stage" "$installer" 0.0.1 || { echo "FAILED: no installer made"; exit 1; }

# Another program's uninstaller: it leaves a mark when it runs.
mkdir -p "$work/foreign"
cat > "$work/foreign/uninstall.nsi" <<'NSI'
Unicode true
Target amd64-unicode
SilentInstall silent
RequestExecutionLevel user
OutFile "uninstall.exe"
Section
  FileOpen $0 "C:\foreign-uninstaller-ran.txt" w
  FileWrite $0 "$CMDLINE"
  FileClose $0
SectionEnd
NSI
(cd "$work/foreign" && makensis -V1 uninstall.nsi) || { echo "FAILED: no stand-in uninstaller made"; exit 1; }

w "$WINE" wineboot --init >/dev/null 2>&1
w "$WINESERVER" -w
drive="$WINEPREFIX/drive_c"
installer_win="Z:${installer//\//\\}"
local_app_data_win=$(w "$WINE" cmd /c echo '%LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
default_win="$local_app_data_win\\Programs\\Kestrelwatch"
default=$(w "$WINE" winepath -u "$default_win" 2>/dev/null | tr -d '\r')
[ -n "$local_app_data_win" ] && [ -n "$default" ] || { echo "FAILED: no %LOCALAPPDATA% in the prefix"; exit 1; }

status=0
fail() { echo "FAILED: $*"; status=1; }
ok() { echo "ok: $*"; }

# Runs the installer silently (into Windows folder $1 when given); its exit
# status. NSIS takes /D= only unquoted, spaces and all, as the last word of its
# command line, which Wine would quote: cmd passes the words on as they are.
run_installer() {
  local words=()
  [ $# -gt 0 ] && read -ra words <<< "/D=$1"
  w "$WINE" cmd /c "$installer_win" /S "${words[@]}"
  local s=$?
  w "$WINESERVER" -w
  return $s
}
# Every file under $1 with its checksum: what "left as it was" compares.
listing() { (cd "$1" && find . -type f -exec sha256sum {} + | sort -k2); }
# The folder our HKCU key names (read through a file: the console would show
# ? for Japanese).
registered_dir() {
  rm -f "$drive/key.reg"
  w "$WINE" reg export 'HKCU\Software\Kestrelwatch' 'C:\key.reg' /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$drive/key.reg" | tr -d '\r' | sed -n 's/^"InstallDir"="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g'
}
# The files of the portable folder, byte for byte, and the uninstaller.
holds_our_files() {
  diff <(listing "$stage") <(cd "$1" && find . -type f ! -name uninstall.exe -exec sha256sum {} + | sort -k2) \
    >/dev/null && [ -f "$1/uninstall.exe" ]
}

# Another program's folder, with names the portable folder has too.
other_win='C:\Program Files\他社 ビューア'
other="$drive/Program Files/他社 ビューア"
mkdir -p "$other/platforms"
cp "$work/foreign/uninstall.exe" "$other/uninstall.exe"
for file in viewer.exe Qt6Core.dll LICENSE.txt qt.conf platforms/qwindows.dll; do
  echo "another program's $file" > "$other/$file"
done
other_before=$(listing "$other")

refused_into_other() {
  local what="$1" s=0
  run_installer "$other_win" || s=$?
  [ $s -eq 2 ] || fail "$what: exit status $s, not 2"
  [ "$(listing "$other")" = "$other_before" ] || fail "$what: the other program's folder changed"
  [ ! -e "$drive/foreign-uninstaller-ran.txt" ] || fail "$what: the other program's uninstaller ran"
  [ $s -eq 2 ] && [ "$(listing "$other")" = "$other_before" ] && [ ! -e "$drive/foreign-uninstaller-ran.txt" ] &&
    ok "$what: refused with status 2, the folder as it was"
}

refused_into_other "another program's folder, nothing of ours installed"
[ -z "$(registered_dir)" ] || fail "a refused setup wrote the registry"

# A first install, then a file of the user's in its folder and a reinstall.
s=0; run_installer || s=$?
if [ $s -eq 0 ] && holds_our_files "$default" && [ "$(registered_dir)" = "$default_win" ]; then
  ok "first install into the default folder"
else
  fail "first install: status $s, registered '$(registered_dir)'"
fi
refused_into_other "another program's folder, with an install of ours registered"
holds_our_files "$default" && [ "$(registered_dir)" = "$default_win" ] ||
  fail "a refused setup changed the earlier install"
printf 'mine\r\n' > "$default/メモ.txt"
s=0; run_installer || s=$?
if [ $s -eq 0 ] && [ "$(cat "$default/メモ.txt")" = $'mine\r' ] && [ -f "$default/kestrelwatch.exe" ] &&
   [ -f "$default/uninstall.exe" ]; then
  ok "reinstall over the registered install: the user's file kept"
else
  fail "reinstall over the registered install: status $s"
fi

# /D= an empty folder elsewhere: the install moves there.
moved_win='C:\ツール\Kestrelwatch 監視'
moved="$drive/ツール/Kestrelwatch 監視"
mkdir -p "$moved"
s=0; run_installer "$moved_win" || s=$?
if [ $s -eq 0 ] && holds_our_files "$moved" && [ "$(registered_dir)" = "$moved_win" ] &&
   [ "$(cd "$default" && find . -mindepth 1)" = ./メモ.txt ]; then
  ok "/D= a new folder: the install moved, the earlier folder keeps only the user's file"
else
  fail "/D= a new folder: status $s, registered '$(registered_dir)', left in the earlier folder: $(cd "$default" && find . -mindepth 1 | tr '\n' ' ')"
fi

# The registry forgets the install: a folder of only our files is still ours,
# one with a file that is not on our list is not.
w "$WINE" reg delete 'HKCU\Software\Kestrelwatch' /f >/dev/null 2>&1
w "$WINE" reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelwatch' /f >/dev/null 2>&1
s=0; run_installer "$moved_win" || s=$?
if [ $s -eq 0 ] && holds_our_files "$moved" && [ "$(registered_dir)" = "$moved_win" ]; then
  ok "no registry key, a folder of only our files: installed over"
else
  fail "no registry key, a folder of only our files: status $s"
fi
w "$WINE" reg delete 'HKCU\Software\Kestrelwatch' /f >/dev/null 2>&1
echo "another's" > "$moved/platforms/qoffscreen.dll"
moved_before=$(listing "$moved")
s=0; run_installer "$moved_win" || s=$?
if [ $s -eq 2 ] && [ "$(listing "$moved")" = "$moved_before" ]; then
  ok "no registry key, our files and one more: refused, the folder as it was"
else
  fail "no registry key, our files and one more: status $s"
fi
[ ! -e "$drive/foreign-uninstaller-ran.txt" ] || fail "another uninstaller ran"
exit $status
