# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix,
# the flavour with POSIX threads, which std::thread and std::mutex need).
# Tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
#
# Two builds use it:
# - core/ and config/ alone (preset windows-mingw): linked fully static; with
#   only libgcc and libstdc++ static they would still need
#   libwinpthread-1.dll, which a fresh Wine prefix (or a user's machine) lacks.
# - the whole program (preset windows-mingw-full) against the prefix of
#   scripts/windows-deps, named by KW_WINDOWS_DEPS_PREFIX: Qt, OpenCV, FFmpeg
#   and libcurl are DLLs there, built on the shared MinGW runtime
#   (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll in its bin/), so
#   the programs link that runtime too: one C++ runtime for all of them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KW_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KW_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KW_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KW_MINGW_TRIPLET}-windres)

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KW_WINDOWS_DEPS_PREFIX)

# Libraries and headers come from the MinGW sysroot (and the prefix) only,
# never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KW_MINGW_TRIPLET})
if(KW_WINDOWS_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KW_WINDOWS_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${KW_WINDOWS_DEPS_PREFIX}")
  # FFmpeg is found through pkg-config: its files in the prefix, none of the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${KW_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  # A Qt cross build runs the host's Qt tools of the same version (moc, rcc, uic).
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 runs 64-bit programs without the 32-bit half; the `wine`
# wrapper would only add a warning about it.
find_program(KW_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KW_WINE})
endif()
