#pragma once
#include <filesystem>
#include <string>

namespace kw {

// Absolute path of a shipped file, found in the first of these folders that
// exists: `resources/` beside the running executable (a build or an unpacked
// copy), `../share/kestrelwatch` relative to the executable (an installed
// copy), else the current working directory. Never checks that the file
// itself exists. Paths stay std::filesystem::path up to the library call that
// opens them, so that names outside the ANSI code page survive on Windows.
std::filesystem::path resource_path(const std::filesystem::path& relative_path);

// A path as UTF-8 text, for log lines and messages.
std::string path_text(const std::filesystem::path& path);

// Test hook: the folder that resource_path treats as the executable's own
// (empty restores the real one).
void set_executable_dir_for_tests(const std::filesystem::path& dir);

// The YuNet face detector's file name among the shipped files.
inline constexpr const char* YUNET_MODEL_FILE = "face_detection_yunet_2022mar.onnx";

// The shipped files, resolved once at start-up.
struct ResourcePaths {
    std::filesystem::path icon_on;
    std::filesystem::path icon_off;
    std::filesystem::path face_cascade;          // FACE_CASCADE_FILE_PATH
    std::filesystem::path profile_face_cascade;  // PROFILE_FACE_CASCADE_FILE_PATH
    std::filesystem::path prototxt;              // PROTOTXT_PATH
    std::filesystem::path caffemodel;            // CAFFEMODEL_PATH
    std::filesystem::path yunet;                 // the YuNet face detector (ONNX)
};

// Resolves the names in their fixed order and stores them.
const ResourcePaths& resolve_resource_paths();
// The stored paths (resolved on first use if nobody did before).
const ResourcePaths& resource_paths();

}  // namespace kw
