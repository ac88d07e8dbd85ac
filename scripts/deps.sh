#!/usr/bin/env bash
# Installs the Debian packages named in the arguments that are not installed yet.
# Sourced or run by scripts/run and scripts/test.
set -euo pipefail

BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libopencv-dev opencv-data
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n
  libcurl4-openssl-dev ca-certificates nlohmann-json3-dev
  fonts-noto-cjk
  python3 python3-markdown
)
# Building the Debian package and checking it.
PACKAGE_PACKAGES=(
  dpkg-dev file lintian desktop-file-utils
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth trayer openbox xdotool x11-utils imagemagick openssl
  locales
  opencv-doc
  zstd
  dbus python3-dbusmock
  chromium
)
# The sanitizer and fuzz builds use clang and its sanitizer runtimes (libFuzzer
# among them).
SANITIZER_PACKAGES=(clang libclang-rt-14-dev)

# scripts/windows-package: the import tables read with MinGW's objdump, the
# installer made by NSIS, the icon by ImageMagick, Qt's Japanese translation and
# the licences of zlib and the MinGW runtime from Debian's packages.
WINDOWS_PACKAGE_PACKAGES=(
  cmake binutils-mingw-w64-x86-64 gcc-mingw-w64-base mingw-w64-common libz-mingw-w64-dev
  nsis imagemagick qt6-translations-l10n
)
# scripts/windows-e2e: the installed program under Wine on Wine's own virtual
# desktop on Xvfb, the webhook recorder (Python's standard library), ffprobe
# for the clips.
WINDOWS_E2E_PACKAGES=(
  wine wine64 xvfb xauth xdotool x11-utils imagemagick fonts-noto-cjk
  python3 ffmpeg procps
)

# The Windows cross build of core/ and config/ and its tests under Wine
# (wine64 runs the 64-bit programs; the 32-bit half is not needed), the
# installer's rules (NSIS, its icon by ImageMagick), and the syntax pass of the
# rest against the host's headers (BUILD_PACKAGES).
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix wine wine64 googletest nlohmann-json3-dev nsis imagemagick
)

# scripts/windows-deps: the libraries of the whole Windows program cross-built
# from Debian's source packages (apt-get source, dpkg-source), with the host
# tools of the same versions they need: Qt's (QT_HOST_PATH), protoc, nasm for
# x264's and libjpeg-turbo's assembly, and zlib for MinGW; zstd for the
# archives of its binary cache.
WINDOWS_DEPS_PACKAGES=(
  cmake ninja-build make pkg-config perl dpkg-dev xz-utils
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm protobuf-compiler
  qt6-base-dev qt6-base-dev-tools zstd
)

# A comma-decimal locale: the end-to-end tests run the program under it.
TEST_LOCALE=de_DE.UTF-8

missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$p"
    fi
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing; install them as root and run again:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_test_locale() {
  if locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "The locale $TEST_LOCALE is missing; generate it as root and run again:" >&2
    echo "  localedef -i de_DE -f UTF-8 $TEST_LOCALE" >&2
    exit 1
  fi
  echo "Generating the locale $TEST_LOCALE"
  localedef -i de_DE -f UTF-8 "$TEST_LOCALE"
}

configure_and_build() {
  local root="$1"
  shift
  local build="$root/build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
  cmake --build "$build" -j "$(nproc)"
}

# Configures the build folder of a CMake preset once, then builds the given
# targets (everything when none are given).
configure_preset_and_build() {
  local root="$1" preset="$2"
  shift 2
  local build="$root/build-$preset"
  if [ ! -f "$build/build.ninja" ]; then
    (cd "$root" && cmake --preset "$preset")
  fi
  if [ $# -eq 0 ]; then
    cmake --build "$build" -j "$(nproc)"
  else
    cmake --build "$build" -j "$(nproc)" --target "$@"
  fi
}
