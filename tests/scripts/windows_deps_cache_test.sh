#!/usr/bin/env bash
# The binary cache of scripts/windows-deps, on a small stand-in prefix: packed
# in one folder, restored into folders of other names (its folder names
# rewritten in its text files, its binary files untouched) and configured
# against; an archive of the same recipes with older source versions is used
# and kept; a damaged, missing or other-recipe archive is refused in one line
# and leaves no prefix. apt and dpkg are stand-ins: nothing is installed or
# fetched.
set -euo pipefail
script="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
fail() { echo "FAILED: $*"; status=1; }

# The stand-ins: the source versions apt lists come from $KW_FAKE_APT/PKG
# (newest first), the installed packages' versions from $KW_FAKE_DPKG/PKG;
# apt-get only records its calls and fails.
fake="$tmp/fake-bin"
mkdir -p "$fake"
cat > "$fake/apt-cache" <<'EOF'
#!/usr/bin/env bash
[ "$1" = showsrc ] && [ -f "$KW_FAKE_APT/$2" ] || exit 0
# A reader that stops at the first line (grep -q) is no failure, as with apt's.
trap '' PIPE
while read -r v; do printf 'Package: %s\nVersion: %s\n\n' "$2" "$v"; done < "$KW_FAKE_APT/$2" 2>/dev/null
exit 0
EOF
cat > "$fake/dpkg-query" <<'EOF'
#!/usr/bin/env bash
format="${2#-f=}"
shift 2
for p; do
  v=$(cat "$KW_FAKE_DPKG/$p" 2>/dev/null || echo 1.0-1)
  out=${format//'${Status}'/install ok installed}
  out=${out//'${Package}'/$p}
  printf '%b' "${out//'${Version}'/$v}"
done
EOF
cat > "$fake/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >> "$KW_FAKE_APT_GET_LOG"
exit 1
EOF
# Not root: the script asks for what it would set up as root (deb-src
# entries, packages) instead of changing this machine.
printf '#!/bin/sh\n[ "$1" = -u ] && echo 65534 || exec /usr/bin/id "$@"\n' > "$fake/id"
chmod +x "$fake"/*

# versions DIR PKG=VERSION...: what apt lists (one version each).
versions() {
  local dir="$1" pv
  shift
  mkdir -p "$dir"
  for pv in "$@"; do echo "${pv#*=}" > "$dir/${pv%%=*}"; done
}
built_from=(qt6-base=6.4.2+dfsg-10 x264=2:0.164.3095+gitbaee400-3 ffmpeg=7:5.1.9-0+deb12u1
            libjpeg-turbo=1:2.1.5-2 libpng1.6=1.6.39-2+deb12u5 protobuf=3.21.12-3+deb12u1
            opencv=4.6.0+dfsg-12 curl=7.88.1-10+deb12u15)
versions "$tmp/apt-old" "${built_from[@]}"
cp -r "$tmp/apt-old" "$tmp/apt-new"
versions "$tmp/apt-new" curl=7.88.1-10+deb12u16 libpng1.6=1.6.39-2+deb12u6
mkdir -p "$tmp/dpkg" "$tmp/dpkg-other"
echo 12.2.0-14+deb12u1+25.2+b1 > "$tmp/dpkg-other/gcc-mingw-w64-x86-64-posix-runtime"

# deps APT DPKG XDG_CACHE_HOME [VAR=VALUE...] -- ARGS: the script on that "machine".
deps() {
  local apt="$1" dpkg="$2" xdg="$3"
  shift 3
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  env -u KW_WINDOWS_DEPS_PREFIX -u KW_WINDOWS_DEPS_CACHE PATH="$fake:$PATH" \
    KW_FAKE_APT="$apt" KW_FAKE_DPKG="$dpkg" KW_FAKE_APT_GET_LOG="$tmp/apt-get.log" \
    XDG_CACHE_HOME="$xdg" "${vars[@]}" bash "$script" "$@"
}

# The stand-in prefix, built "on machine A": stamps of these recipes, and the
# kinds of files that name the folder they were built in.
a_prefix=$(deps "$tmp/apt-old" "$tmp/dpkg" "$tmp/a" -- --prefix)
a_cache="$tmp/a/kestrelwatch"
mkdir -p "$a_prefix"/{.stamps,.logs,bin,lib/pkgconfig,lib/cmake/Fake}
deps "$tmp/apt-old" "$tmp/dpkg" "$tmp/a" -- --hashes |
  while read -r lib hash; do echo "$hash" > "$a_prefix/.stamps/$lib"; done
printf 'prefix=%s\nlibdir=${prefix}/lib\nName: zlib\nDescription: z\nVersion: 1.2.13\nLibs: -L${libdir} -lz\n' \
  "$a_prefix" > "$a_prefix/lib/pkgconfig/zlib.pc"
printf 'add_library(Fake::fake STATIC IMPORTED)\nset_target_properties(Fake::fake PROPERTIES IMPORTED_LOCATION "%s/lib/libfake.a")\n' \
  "$a_prefix" > "$a_prefix/lib/cmake/Fake/FakeConfig.cmake"
printf '#!/bin/sh\necho "%s"\n# built in %s/windows-deps-build/curl\n' "$a_prefix" "$a_cache" > "$a_prefix/bin/fake-config"
chmod 755 "$a_prefix/bin/fake-config"
printf 'set(CMAKE_FIND_ROOT_PATH "%s" /usr/x86_64-w64-mingw32)\n' "$a_prefix" > "$a_prefix/.toolchain.cmake"
# Each build log names the source folder (the version without its epoch).
for lib_pv in qt:qt6-base=6.4.2+dfsg-10 x264:x264=0.164.3095+gitbaee400-3 ffmpeg:ffmpeg=5.1.9-0+deb12u1 \
              libjpeg:libjpeg-turbo=2.1.5-2 libpng:libpng1.6=1.6.39-2+deb12u5 \
              protobuf:protobuf=3.21.12-3+deb12u1 opencv:opencv=4.6.0+dfsg-12 curl:curl=7.88.1-10+deb12u15; do
  lib=${lib_pv%%:*} pv=${lib_pv#*:}
  printf '+ cmake -S %s/windows-deps-src/%s_%s -B %s/windows-deps-build/%s\n' \
    "$a_cache" "${pv%%=*}" "${pv#*=}" "$a_cache" "$lib" > "$a_prefix/.logs/$lib.log"
done
printf 'MZ\0\0%s\0debug info\0' "$a_prefix" > "$a_prefix/lib/libfake.a"
cp "$a_prefix/lib/libfake.a" "$tmp/libfake.a"
deps "$tmp/apt-old" "$tmp/dpkg" "$tmp/a" -- --check || fail "the stand-in prefix is not complete"

deps "$tmp/apt-old" "$tmp/dpkg" "$tmp/a" -- --pack "$tmp/cache" > /dev/null
archive=$(cd "$tmp/cache" && ls windows-deps-*.tar.zst)
[ "$archive" = "$(basename "$a_prefix").tar.zst" ] || fail "the archive is named $archive"
(cd "$tmp/cache" && sha256sum -c --quiet "$archive.sha256") || fail "the archive does not match its .sha256"
# The same prefix packed by hand, with no record of its folder and versions.
mkdir -p "$tmp/by-hand"
tar -C "$a_prefix" -cf - . | zstd -q -o "$tmp/by-hand/$archive"
(cd "$tmp/by-hand" && sha256sum "$archive" > "$archive.sha256")
# Machine A is gone: a name left unrewritten points nowhere.
rm -rf "$tmp/a"

# Restores: name | the cache folder | apt's versions | the cache home | the
# prefix folder (empty: the default one) | a line the restore prints | the
# source versions it then fetches.
held="holds libpng1.6 1.6.39-2+deb12u5, curl 7.88.1-10+deb12u15 where apt lists libpng1.6 1.6.39-2+deb12u6, curl 7.88.1-10+deb12u16"
cases=(
  "other folder, newer versions in apt|cache|apt-new|b|$tmp/b/別の-prefix|$held|curl=7.88.1-10+deb12u15"
  "default folder of another cache home|cache|apt-old|c||restored $tmp/c/kestrelwatch/windows-deps-|ffmpeg=7:5.1.9-0+deb12u1"
  "packed by hand, newer versions in apt|by-hand|apt-new|d||$held|x264=2:0.164.3095+gitbaee400-3"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name cache apt xdg folder said fetched <<< "$case"
  xdg="$tmp/$xdg"
  vars=(KW_WINDOWS_DEPS_CACHE="$tmp/$cache")
  [ -z "$folder" ] || vars+=(KW_WINDOWS_DEPS_PREFIX="$folder")
  # An incomplete prefix of an earlier try at the name is replaced.
  if [ -n "$folder" ]; then
    mkdir -p "$folder/.stamps"
    echo partial > "$folder/.stamps/zlib"
    touch "$folder/left-over"
  fi
  : > "$tmp/apt-get.log"
  out=$(deps "$tmp/$apt" "$tmp/dpkg" "$xdg" "${vars[@]}" -- --restore 2>&1) || fail "$name: the restore failed: $out"
  grep -qF "$said" <<< "$out" || fail "$name: no line '$said' in: $out"
  deps "$tmp/$apt" "$tmp/dpkg" "$xdg" "${vars[@]}" -- --check || fail "$name: --check fails after the restore"
  prefix=$(deps "$tmp/$apt" "$tmp/dpkg" "$xdg" "${vars[@]}" -- --prefix)
  [ -z "$folder" ] || [ "$prefix" = "$folder" ] || fail "$name: the prefix is $prefix"
  [ ! -e "$prefix/left-over" ] || fail "$name: the incomplete prefix's files are still there"
  leftovers=$(ls -a "$(dirname "$prefix")" | grep -e '\.incomplete-' -e 'restore-' || true)
  [ -z "$leftovers" ] || fail "$name: left beside the prefix: $leftovers"
  [ ! -e "$prefix/.archive" ] || fail "$name: the archive's record is in the prefix"
  named=$(LC_ALL=C grep -rlF "$tmp/a" "$prefix" || true)
  [ "$named" = "$prefix/lib/libfake.a" ] || fail "$name: files naming the old folder: ${named:-none}"
  cmp -s "$tmp/libfake.a" "$prefix/lib/libfake.a" || fail "$name: a binary file was changed"
  [ "$("$prefix/bin/fake-config")" = "$prefix" ] || fail "$name: fake-config does not run or names another folder"
  grep -qF "$xdg/kestrelwatch/windows-deps-build/curl" "$prefix/bin/fake-config" ||
    fail "$name: the build folder was not rewritten to this cache home's"
  got=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --variable=prefix zlib)
  [ "$got" = "$prefix" ] || fail "$name: pkg-config says the prefix is $got"
  # A project configures against it.
  mkdir -p "$tmp/probe"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(probe NONE)\nfind_package(Fake REQUIRED CONFIG)\nget_target_property(location Fake::fake IMPORTED_LOCATION)\nif(NOT EXISTS "${location}")\n  message(FATAL_ERROR "no ${location}")\nendif()\n' \
    > "$tmp/probe/CMakeLists.txt"
  cmake -S "$tmp/probe" -B "$tmp/probe-build-${xdg##*/}" -DCMAKE_PREFIX_PATH="$prefix" > "$tmp/probe.log" 2>&1 ||
    fail "$name: configuring against the restored prefix failed: $(tail -n 5 "$tmp/probe.log")"
  # The sources the Windows package takes the licence texts from: the versions the archive holds.
  grep -qF "source --download-only -qq $fetched" "$tmp/apt-get.log" ||
    fail "$name: the sources of $fetched were not asked for: $(cat "$tmp/apt-get.log")"
done

# Refusals: name | how the cache or the prefix's name is spoilt | the line
# said. Each leaves no prefix.
damage() { printf 'X' | dd of="$1/$archive" bs=1 seek=100 conv=notrunc status=none; }
refusals=(
  "damaged archive|damage|does not match its checksum"
  "no checksum beside it|rm -f \$dir/$archive.sha256|has no $archive.sha256 beside it"
  "other recipes|dpkg-other|no archive in"
  "empty cache folder|rm -f \$dir/$archive|no archive in"
  "a space in the prefix's name|space|has a space in its name"
)
n=0
for refusal in "${refusals[@]}"; do
  IFS='|' read -r name spoil said <<< "$refusal"
  n=$((n + 1))
  dir="$tmp/cache-$n"
  cp -r "$tmp/cache" "$dir"
  dpkg="$tmp/dpkg"
  xdg="$tmp/refused-$n"
  vars=(KW_WINDOWS_DEPS_CACHE="$dir")
  case "$spoil" in
    damage) damage "$dir" ;;
    dpkg-other) dpkg="$tmp/dpkg-other" ;;
    space) vars+=(KW_WINDOWS_DEPS_PREFIX="$xdg/kestrelwatch/a prefix") ;;
    *) eval "$spoil" ;;
  esac
  rc=0
  out=$(deps "$tmp/apt-old" "$dpkg" "$xdg" "${vars[@]}" -- --restore 2>&1) || rc=$?
  [ $rc -ne 0 ] || fail "$name: --restore succeeded"
  [ "$(wc -l <<< "$out")" -eq 1 ] && grep -qF "$said" <<< "$out" || fail "$name: not one line saying '$said': $out"
  prefixes=$(ls -A "$xdg/kestrelwatch" 2>/dev/null | grep -v '^windows-deps-src$' || true)
  [ -z "$prefixes" ] || fail "$name: left $prefixes"
done

[ $status -eq 0 ] && echo "ok: the binary cache of scripts/windows-deps"
exit $status
