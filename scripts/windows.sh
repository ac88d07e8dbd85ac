#!/usr/bin/env bash
# The Windows checks that run on Linux, sourced by scripts/test (after deps.sh):
#   windows_unit_tests ROOT    core/ and config/ with their unit tests, cross-built
#                              with MinGW-w64 into ROOT/build-windows and run under
#                              Wine in a fresh prefix, once with an ASCII and once
#                              with a Japanese temporary folder
#   windows_syntax_pass ROOT   every other product source through the MinGW
#                              compiler with -fsyntax-only, against the host's
#                              OpenCV, FFmpeg, Qt, libcurl and nlohmann::json headers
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

windows_unit_tests() {
  local root="$1"
  shift
  local build="$root/build-windows"
  if [ ! -f "$build/build.ninja" ]; then
    (cd "$root" && cmake --preset windows-mingw)
  fi
  cmake --build "$build" -j "$(nproc)"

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
    echo "scripts/test --windows: the ANSI code page must be known and not Japanese (932)" >&2
    return 1
  fi

  local temp
  for temp in "kw-temp" "一時フォルダ テスト"; do
    echo "=== Windows unit tests under Wine, TEMP=C:\\$temp"
    kw_set_windows_temp "$temp"
    (cd "$build" && kw_wine ctest --output-on-failure --timeout 300 "$@")
  done
  kw_end_wine
  trap - EXIT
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
