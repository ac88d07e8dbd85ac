# A Windows build against the prefix of scripts/windows-deps: the DLLs there
# (Qt, OpenCV, FFmpeg, libcurl, the MinGW runtime) and Qt's plugins are copied
# beside the executables, so that the programs and the tests run from the build
# folder (under Wine) as from an installed one. Qt looks for its plugins in
# platforms/, styles/ and imageformats/ beside the executable.
if(NOT WIN32 OR NOT KW_WINDOWS_DEPS_PREFIX)
  return()
endif()
file(GLOB kw_windows_dlls "${KW_WINDOWS_DEPS_PREFIX}/bin/*.dll")
file(GLOB kw_qt_plugins RELATIVE "${KW_WINDOWS_DEPS_PREFIX}/plugins"
  "${KW_WINDOWS_DEPS_PREFIX}/plugins/platforms/*.dll"
  "${KW_WINDOWS_DEPS_PREFIX}/plugins/styles/*.dll"
  "${KW_WINDOWS_DEPS_PREFIX}/plugins/imageformats/*.dll")
if(NOT kw_windows_dlls OR NOT kw_qt_plugins)
  message(FATAL_ERROR "No DLLs or Qt plugins in ${KW_WINDOWS_DEPS_PREFIX}: build it with scripts/windows-deps")
endif()
set(kw_windows_runtime_files)
foreach(dll ${kw_windows_dlls})
  get_filename_component(name ${dll} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} ${CMAKE_BINARY_DIR}/${name}
    DEPENDS ${dll} VERBATIM)
  list(APPEND kw_windows_runtime_files ${CMAKE_BINARY_DIR}/${name})
endforeach()
foreach(plugin ${kw_qt_plugins})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${plugin}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KW_WINDOWS_DEPS_PREFIX}/plugins/${plugin}
            ${CMAKE_BINARY_DIR}/${plugin}
    DEPENDS ${KW_WINDOWS_DEPS_PREFIX}/plugins/${plugin} VERBATIM)
  list(APPEND kw_windows_runtime_files ${CMAKE_BINARY_DIR}/${plugin})
endforeach()
add_custom_target(kw_windows_runtime ALL DEPENDS ${kw_windows_runtime_files})
