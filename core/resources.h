#pragma once
#include <string>

namespace kw {

// Absolute path of a shipped file: the `resources/` folder beside the running
// executable when it exists, else the current working directory. Never checks
// that the file itself exists.
std::string resource_path(const std::string& relative_path);

// Test hook: the folder that resource_path treats as the executable's own
// (empty restores the real one).
void set_executable_dir_for_tests(const std::string& dir);

// The six shipped files, resolved once at start-up.
struct ResourcePaths {
    std::string icon_on;
    std::string icon_off;
    std::string face_cascade;          // FACE_CASCADE_FILE_PATH
    std::string profile_face_cascade;  // PROFILE_FACE_CASCADE_FILE_PATH
    std::string prototxt;              // PROTOTXT_PATH
    std::string caffemodel;            // CAFFEMODEL_PATH
};

// Resolves the six names in their fixed order and stores them.
const ResourcePaths& resolve_resource_paths();
// The stored paths (resolved on first use if nobody did before).
const ResourcePaths& resource_paths();

}  // namespace kw
