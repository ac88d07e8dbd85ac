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

// The folder of the user's own files on Windows, under the local application
// data folder (%LOCALAPPDATA%).
inline constexpr const char* USER_DATA_FOLDER_NAME = "Kestrelwatch";

// Where the program keeps its files (config.json, its log, outbox/, clips)
// when it was started in `start_dir`. Started in the folder that holds its
// executable or one inside it (the Start-menu and login shortcuts, a double
// click in the installed or unzipped folder), it is `user_data_root`/Kestrelwatch: never the
// program's own folder, which the uninstaller removes. Started anywhere else
// (a command prompt, a shortcut of the user's with another "start in"), it is
// `start_dir` itself. An empty `user_data_root` keeps `start_dir`.
std::filesystem::path working_folder_for(const std::filesystem::path& start_dir,
                                         const std::filesystem::path& exe_dir,
                                         const std::filesystem::path& user_data_root);

// Windows: makes working_folder_for(the current folder, the executable's
// folder, the user's local application data folder) the working directory,
// creating it. Returns the folder it moved to; empty when the program stays
// where it was started (always off Windows). Throws std::filesystem::filesystem_error
// when the folder cannot be made or entered.
std::filesystem::path enter_working_folder();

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
