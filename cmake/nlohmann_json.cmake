# nlohmann::json is header-only. A cross build finds no package of it for its
# target, so it takes the host's headers, copied into a folder of their own so
# that no other host header can be reached through the include path.
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(KW_HOST_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
    NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT KW_HOST_NLOHMANN_JSON_DIR)
    message(FATAL_ERROR "nlohmann/json.hpp was not found (Debian: nlohmann-json3-dev)")
  endif()
  file(COPY ${KW_HOST_NLOHMANN_JSON_DIR}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/host-headers)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/host-headers)
endif()
