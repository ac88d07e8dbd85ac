#!/usr/bin/env bash
# The Windows checks that run on Linux, sourced by scripts/test (after deps.sh):
#   windows_unit_tests ROOT    core/ and config/ with their unit tests, cross-built
#                              with MinGW-w64 into ROOT/build-windows and run under
#                              Wine with an ASCII and with a Japanese temporary
#                              folder, side by side in two fresh prefixes; and the installer's
#                              rules (which folders it installs into) under Wine,
#                              with an installer of stand-in files
#   windows_syntax_pass ROOT   every other product source through the MinGW
#                              compiler with -fsyntax-only, against the host's
#                              OpenCV, FFmpeg, Qt, libcurl and nlohmann::json headers
#   windows_full ROOT          the whole program and its unit tests, cross-built
#                              against the prefix of scripts/windows-deps into
#                              ROOT/build-windows-full; the tests run under Wine
#                              as above, and kestrelwatch-count.exe must count
#                              every repository photo as the Linux build does,
#                              with every model the Linux tool accepts; then
#                              the zip and installer (scripts/windows-package)
#                              and their run under Wine (scripts/windows-e2e)
set -euo pipefail

MINGW_CXX=x86_64-w64-mingw32-g++-posix
# Debian's 64-bit Wine, run directly: the `wine` wrapper only adds a warning
# about the missing 32-bit half.
WINE_DIR=/usr/lib/wine
WINE="$WINE_DIR/wine64"
WINESERVER="$WINE_DIR/wineserver"

# Folders of the repository that hold no product code.
NOT_PRODUCT_DIRS=(tests bench fuzz scripts packaging resources docs cmake)

# Runs a Windows program (or Wine's own tools) in the prefix the tests use:
# no display, Wine's messages off, no Mono or Gecko installers, and a UTF-8
# locale that is not Japanese, so that Wine's ANSI code page is 1252 as on most
# Windows machines and a path handed to a narrow API fails as it would there.
kw_wine() {
  env -u DISPLAY WINEPREFIX="$KW_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    LANG=C.UTF-8 LC_ALL=C.UTF-8 "$@"
}

kw_end_wine() {
  if [ -n "${KW_WINEPREFIX:-}" ] && [ -d "$KW_WINEPREFIX" ]; then
    kw_wine "$WINESERVER" -k 2>/dev/null || true
    kw_wine "$WINESERVER" -w 2>/dev/null || true
    rm -rf "$KW_WINEPREFIX"
  fi
}

# Points TEMP and TMP at C:\<name> (made in the prefix). Wine takes a
# program's environment from the registry, not from the Unix environment.
kw_set_windows_temp() {
  local name="$1"
  mkdir -p "$KW_WINEPREFIX/drive_c/$name"
  local var
  for var in TEMP TMP; do
    kw_wine "$WINE" reg add 'HKCU\Environment' /v "$var" /t REG_SZ /d "C:\\$name" /f >/dev/null
  done
  # Read back through a file (the console would show ? for Japanese).
  local export_file="$KW_WINEPREFIX/drive_c/environment.reg"
  kw_wine "$WINE" reg export 'HKCU\Environment' 'C:\environment.reg' /y >/dev/null
  if ! iconv -f UTF-16 -t UTF-8 "$export_file" | grep -qF "\"TEMP\"=\"C:\\\\$name\""; then
    echo "scripts/test --windows: TEMP could not be set to C:\\$name in the Wine prefix" >&2
    return 1
  fi
}

# A fresh Wine prefix in KW_WINEPREFIX (removed again at exit), whose ANSI
# code page must be known and not Japanese.
kw_new_wine_prefix() {
  KW_WINEPREFIX="$(mktemp -d /tmp/kw-wine-XXXXXX)"
  trap kw_end_wine EXIT
  local started=$SECONDS
  kw_wine "$WINE" wineboot --init >/dev/null 2>&1
  kw_wine "$WINESERVER" -w
  echo "Wine prefix $KW_WINEPREFIX made in $((SECONDS - started)) s"
  local acp
  acp=$(kw_wine "$WINE" reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v ACP |
        tr -d '\r' | awk '$1 == "ACP" { print $3 }')
  echo "Wine's ANSI code page: $acp"
  if [ -z "$acp" ] || [ "$acp" = 932 ]; then
    echo "scripts/test: Wine's ANSI code page must be known and not Japanese (932)" >&2
    return 1
  fi
}

windows_unit_tests() {
  local root="$1"
  shift
  local build="$root/build-windows"
  if [ ! -f "$build/build.ninja" ]; then
    (cd "$root" && cmake --preset windows-mingw)
  fi
  cmake --build "$build" -j "$(nproc)"

  kw_wine_temp_runs kw_wine_ctest_in "$build" "$@"

  echo "=== the installer's rules under Wine (stand-in files)"
  bash "$root/tests/package/windows_installer_test.sh" "$root"
}

# The host's header folders of the libraries the product uses, each alone in a
# folder of links, so that no host C library or system header is reachable.
kw_host_header_farm() {
  local farm="$1"
  rm -rf "$farm"
  mkdir -p "$farm"
  local multiarch=/usr/include/x86_64-linux-gnu
  local dir
  for dir in /usr/include/nlohmann "$multiarch/curl" /usr/include/curl \
             "$multiarch"/libav* "$multiarch"/libsw* /usr/include/libav* /usr/include/libsw*; do
    [ -d "$dir" ] || continue
    [ -e "$farm/$(basename "$dir")" ] && continue
    ln -s "$dir" "$farm/$(basename "$dir")"
  done
}

windows_syntax_pass() {
  local root="$1"
  local farm="$root/build-windows/syntax-headers"
  kw_host_header_farm "$farm"
  local qt
  qt=$(pkg-config --variable=includedir Qt6Core)
  local flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror
               -I"$root" -isystem "$farm" -isystem /usr/include/opencv4 -isystem "$qt")
  local module
  for module in "$qt"/Qt*; do flags+=(-isystem "$module"); done

  # Every top-level folder with sources is product code unless listed above;
  # core/ and config/ are built for real by windows_unit_tests.
  local skip=(core config "${NOT_PRODUCT_DIRS[@]}")
  local files=() dir name
  for dir in "$root"/*/; do
    name=$(basename "$dir")
    case "$name" in build*) continue ;; esac
    [[ " ${skip[*]} " == *" $name "* ]] && continue
    mapfile -t -O ${#files[@]} files < <(find "$dir" -name '*.cpp' | sort)
  done
  echo "MinGW syntax pass over ${#files[@]} sources: $(printf '%s\n' "${files[@]#"$root"/}" |
        cut -d/ -f1 | sort -u | paste -sd' ')"
  if [ ${#files[@]} -eq 0 ]; then
    echo "scripts/test --windows-syntax: no sources found" >&2
    return 1
  fi
  local failed=0
  printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "$(nproc)" "$MINGW_CXX" "${flags[@]}" || failed=1
  if [ $failed -ne 0 ]; then
    echo "scripts/test --windows-syntax: the MinGW compiler rejected a source (above)" >&2
    return 1
  fi
  echo "MinGW syntax pass: ${#files[@]} sources, no error, no warning"
}

# ------------------------------------------------------------------ the whole program

# Runs one step of windows_full: its output goes to STEP_LOG_DIR/NAME.log and
# one line says what ran, how long it took and whether it passed; a failure
# shows the end of the log.
kw_step() {
  local name="$1"
  shift
  local log="$KW_STEP_LOG_DIR/${name//[^A-Za-z0-9.=-]/_}.log"
  local started=$SECONDS status=0
  "$@" >"$log" 2>&1 || status=$?
  local took=$((SECONDS - started))
  if [ $status -eq 0 ]; then
    printf 'windows-full: %-44s passed  %5d s\n' "$name" "$took"
  else
    printf 'windows-full: %-44s FAILED  %5d s  (log: %s)\n' "$name" "$took" "$log"
    tail -n 40 "$log" | sed 's/^/    /'
    KW_STEPS_FAILED+=("$name")
  fi
  return 0
}

# The models kestrelwatch-count accepts, as its usage line lists them
# ("[--model Haar|DNN]").
kw_count_models() {
  "$1" --help 2>&1 | sed -n 's/.*--model \([A-Za-z0-9|]*\)\].*/\1/p' | head -n 1 | tr '|' ' '
}

# Counts every photo of tests/data/faces/manifest.csv with every model, with
# the Linux tool ($2) and the Windows one under Wine ($3), from the photos'
# folder so that both print the same file names; the two outputs must match.
kw_compare_counts() {
  local root="$1" linux_tool="$2" windows_tool="$3"
  local faces="$root/tests/data/faces"
  local photos
  mapfile -t photos < <(tail -n +2 "$faces/manifest.csv" | cut -d, -f1)
  [ ${#photos[@]} -gt 0 ] || { echo "no photos in the manifest"; return 1; }
  local models
  models=$(kw_count_models "$linux_tool")
  [ -n "$models" ] || { echo "the Linux tool's usage names no models"; return 1; }
  local model failed=0 linux windows
  for model in $models; do
    linux=$(cd "$faces" && "$linux_tool" --model "$model" "${photos[@]}") || true
    windows=$(cd "$faces" && kw_wine "$WINE" "Z:$windows_tool" --model "$model" "${photos[@]}" | tr -d '\r') || true
    echo "== $model: ${#photos[@]} photos"
    echo "$linux" | paste - <(echo "$windows" | cut -f2) | sed 's/^/   linux, windows: /'
    if [ "$linux" != "$windows" ] || [ "$(echo "$linux" | wc -l)" -ne ${#photos[@]} ]; then
      echo "   the counts differ (or lines are missing) with $model"
      failed=1
    fi
  done
  return $failed
}

# "PE32+ executable (GUI) x86-64 ..." or "(console)".
kw_pe_subsystem() {
  file "$1"
  file "$1" | grep -q "($2)"
}

kw_wine_ctest_in() {
  local records="$1"
  shift
  cd "$records" && kw_wine ctest --output-on-failure --timeout 300 "$@"
}

# A folder that ctest runs BUILD's tests from, with its own records
# (Testing/): a copy of BUILD's test lists, whose tests name BUILD's programs
# and working folders.
kw_ctest_records_dir() {
  local build="$1" records="$2" list
  rm -rf "$records"
  mkdir -p "$records"
  while IFS= read -r list; do
    mkdir -p "$records/$(dirname "$list")"
    cp "$build/$list" "$records/$list"
  done < <(cd "$build" && find . -name CTestTestfile.cmake -not -path './wine-run-*')
}

# Runs RUNNER RECORDS [CTEST ARGS...] once with an ASCII and once with a
# Japanese temporary folder, side by side: each in a fresh Wine prefix of its
# own with ctest's records in a folder of its own, BUILD/wine-run-N (the tests
# keep their files in their temporary folders). Each run's output follows
# once both ended; fails when either failed.
kw_wine_temp_runs() {
  local runner="$1" build="$2"
  shift 2
  local temps=("kw-temp" "一時フォルダ テスト") pids=() i status=0
  for i in 0 1; do
    (
      set -euo pipefail
      kw_new_wine_prefix
      kw_set_windows_temp "${temps[$i]}"
      kw_ctest_records_dir "$build" "$build/wine-run-$i"
      started=$SECONDS
      "$runner" "$build/wine-run-$i" "$@"
      echo "tests ran in $((SECONDS - started)) s"
    ) >"$build/wine-run-$i.log" 2>&1 &
    pids+=($!)
  done
  for i in 0 1; do
    local run_status=0
    wait "${pids[$i]}" || run_status=$?
    echo "=== Windows unit tests under Wine, TEMP=C:\\${temps[$i]}: $([ $run_status -eq 0 ] && echo passed || echo FAILED)"
    cat "$build/wine-run-$i.log"
    [ $run_status -eq 0 ] || status=1
  done
  return $status
}

# Every window of the prefix's programs inside Wine's own virtual desktop of
# SIZE (WxH) on the display: explorer's "shell" desktop, a taskbar with a
# notification area for the tray icons, as Windows has it. Wine hands such
# windows to no X window manager: on a display without one, Wine's X driver
# otherwise waits 2 s for an answer each time a window is hidden.
kw_wine_virtual_desktop() {
  local size="$1"
  kw_wine "$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /t REG_SZ /d "$size" /f >/dev/null
  kw_wine "$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d shell /f >/dev/null
}

# The same for the whole program: its Qt tests use Qt's own Windows platform,
# which draws through Wine and so needs a display, a private Xvfb for the run,
# with Wine's virtual desktop on it. (Under Wine, Qt's offscreen platform for
# Windows never delivered a window's close: a modal wait never ended.) Wine's
# X driver says when it waited for a window manager; the run fails then.
kw_wine_ctest_on_display() {
  local build="$1"
  shift
  # Xvfb takes a free display and names it (two runs side by side never
  # take the same one).
  local number_file="$build/xvfb-display" n=""
  rm -f "$number_file"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  local xvfb=$! i status=0
  for i in $(seq 200); do
    n=$(head -n 1 "$number_file" 2>/dev/null || true)
    [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null || true
    return 1
  fi
  kw_wine_virtual_desktop 1280x1024
  (cd "$build" && kw_wine env DISPLAY=":$n" WINEDEBUG=-all,fixme+event \
     ctest --output-on-failure --timeout 300 "$@") || status=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  local waits
  waits=$(grep -c 'wait_for_withdrawn_state' "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true)
  if [ "${waits:-0}" -gt 0 ]; then
    echo "Wine waited $waits times for a window manager (2 s each): the tests' windows were not on Wine's desktop"
    status=1
  fi
  return $status
}

kw_build_linux_count_tool() {
  local root="$1"
  if [ ! -f "$root/build/build.ninja" ]; then
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$root/build" -j "$(nproc)" --target kestrelwatch-count
}

windows_full() {
  local root="$1"
  shift
  local build="$root/build-windows-full"
  if ! KW_WINDOWS_DEPS_PREFIX="${KW_WINDOWS_DEPS_PREFIX:-}" "$root/scripts/windows-deps" --check; then
    echo "scripts/test --windows-full: the prefix of scripts/windows-deps is not built" \
         "($("$root/scripts/windows-deps" --prefix)); build it with scripts/windows-deps (about 45 minutes on 2 cores)," \
         "or restore it from a binary cache with KW_WINDOWS_DEPS_CACHE=DIR scripts/windows-deps --restore" >&2
    return 1
  fi
  KW_WINDOWS_DEPS_PREFIX=$("$root/scripts/windows-deps" --prefix)
  export KW_WINDOWS_DEPS_PREFIX
  echo "windows-full: prefix $KW_WINDOWS_DEPS_PREFIX"
  # A build folder configured against another prefix starts afresh.
  if [ -f "$build/CMakeCache.txt" ] &&
     ! grep -qxF "KW_WINDOWS_DEPS_PREFIX:UNINITIALIZED=$KW_WINDOWS_DEPS_PREFIX" "$build/CMakeCache.txt" &&
     ! grep -qxF "KW_WINDOWS_DEPS_PREFIX:STRING=$KW_WINDOWS_DEPS_PREFIX" "$build/CMakeCache.txt"; then
    rm -rf "$build"
  fi
  mkdir -p "$build"
  KW_STEP_LOG_DIR="$build/steps"
  rm -rf "$KW_STEP_LOG_DIR"
  mkdir -p "$KW_STEP_LOG_DIR"
  KW_STEPS_FAILED=()

  if [ ! -f "$build/build.ninja" ]; then
    kw_step configure bash -c "cd '$root' && cmake --preset windows-mingw-full"
  fi
  kw_step build cmake --build "$build" -j "$(nproc)"
  if [ ${#KW_STEPS_FAILED[@]} -gt 0 ]; then
    echo "windows-full: FAILED: ${KW_STEPS_FAILED[*]}" >&2
    return 1
  fi
  kw_step "kestrelwatch.exe is a GUI program" kw_pe_subsystem "$build/kestrelwatch.exe" GUI
  kw_step "kestrelwatch-filecam.exe is a GUI program" kw_pe_subsystem "$build/kestrelwatch-filecam.exe" GUI
  kw_step "kestrelwatch-count.exe is a console program" kw_pe_subsystem "$build/kestrelwatch-count.exe" console

  kw_step "unit tests under Wine, both TEMPs side by side" \
    kw_wine_temp_runs kw_wine_ctest_on_display "$build" "$@"
  kw_new_wine_prefix

  # The Linux tool of the main build (only that target is built here when
  # the suite has not built it).
  local linux_build="$root/build"
  if [ ! -x "$linux_build/kestrelwatch-count" ]; then
    kw_step "Linux kestrelwatch-count" kw_build_linux_count_tool "$root"
  fi
  kw_step "counts: Windows = Linux on every photo and model" \
    kw_compare_counts "$root" "$linux_build/kestrelwatch-count" "$build/kestrelwatch-count.exe"
  kw_end_wine
  trap - EXIT

  # What a Windows user downloads, installed and driven under Wine as such a
  # user would (the run prints a line per step of its own).
  kw_step "package: portable folder, zip, installer" bash "$root/scripts/windows-package" "$build"
  local installer
  installer=$(ls "$build"/package/Kestrelwatch-*-setup-x64.exe 2>/dev/null | tail -n 1)
  if [ -z "$installer" ]; then
    KW_STEPS_FAILED+=("end-to-end under Wine (no installer)")
  else
    # One run: a failure is the program's or the run's to explain, never
    # passed on a second try. The test tool that plays the session's lock
    # comes from the build folder (the installer does not hold it).
    KW_SESSION_CHANGE_EXE="$build/kw-session-change.exe" bash "$root/scripts/windows-e2e" "$installer" ||
      KW_STEPS_FAILED+=("end-to-end under Wine")
  fi

  if [ ${#KW_STEPS_FAILED[@]} -gt 0 ]; then
    echo "windows-full: FAILED: ${KW_STEPS_FAILED[*]}" >&2
    return 1
  fi
  echo "windows-full: every step passed"
}
