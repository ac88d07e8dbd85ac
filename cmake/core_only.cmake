# The build of KW_CORE_ONLY: the ground floors and their unit tests, nothing
# that needs OpenCV, Qt or libcurl. Included from the top-level CMakeLists.txt.
find_package(Threads REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/nlohmann_json.cmake)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
add_subdirectory(core)
add_subdirectory(config)

if(KW_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
