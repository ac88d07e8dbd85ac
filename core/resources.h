#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace kw {

// Absolute path of a shipped file, found in the first of these folders that
// exists: `resources/` beside the running executable (a build or an unpacked
// copy), `../share/kestrelwatch` relative to the executable (an installed
// copy), else the current working directory. Never checks that the file
// itself exists. Paths stay std::filesystem::path up to the library call that
// opens them, so that names outside the ANSI code page survive on Windows.
std::filesystem::path resource_path(const std::filesystem::path& relative_path);

// The user's guide page as the build and the packages ship it: beside the
// running executable (a build folder, the Windows folder), else
// `../share/doc/kestrelwatch/` relative to it (an installed copy). Empty when
// neither holds the file.
inline constexpr const char* GUIDE_PAGE_FILE = "guide-ja.html";
std::filesystem::path guide_page_path();

// A path as UTF-8 text, for log lines and messages.
std::string path_text(const std::filesystem::path& path);

// The folder of the user's own files on Windows, under the local application
// data folder (%LOCALAPPDATA%).
inline constexpr const char* USER_DATA_FOLDER_NAME = "Kestrelwatch";

// The folders that decide where the program keeps its files, as the platform
// names them (an empty path where it has none).
struct StartFolders {
    std::filesystem::path start_dir;       // the working directory it was started in
    std::filesystem::path exe_dir;         // the folder of its executable
    std::filesystem::path user_data_root;  // Windows: %LOCALAPPDATA%
    std::filesystem::path system_dir;      // Windows: the Windows folder (%WINDIR%)
};

// Where the program keeps its files (config.json, its log, outbox/, clips).
// Started in the folder that holds its executable or one inside it (the
// Start-menu and login shortcuts, a double click in the installed or unzipped
// folder), it is `user_data_root`/Kestrelwatch: never the program's own folder,
// which the uninstaller removes. So too when started inside the system's
// folder (a scheduled task without a start folder, a Run entry: System32) or in
// a folder where `can_write` says no new file can be made. Started anywhere
// else (a command prompt, a shortcut of the user's with another "start in"), it
// is `start_dir` itself. An empty `user_data_root` keeps `start_dir`.
// `can_write` is asked about `start_dir` only, and only when the folders alone
// do not decide.
std::filesystem::path working_folder_for(const StartFolders& folders,
                                         const std::function<bool(const std::filesystem::path&)>& can_write);

// Whether a new file can be made in the folder `dir` (one is made and removed).
bool folder_is_writable(const std::filesystem::path& dir);

// The platform's folders for this start: the current folder, the executable's
// folder and, on Windows, the user's local application data folder and the
// Windows folder. Elsewhere there is no user data root: the program stays
// where it was started (the desktop entry's launcher chooses the folder).
StartFolders platform_start_folders();

// Makes working_folder_for(platform_start_folders(), folder_is_writable) the
// working directory, creating it. Returns the folder it moved to; empty when
// the program stays where it was started (always off Windows). Throws
// std::filesystem::filesystem_error when the folder cannot be made or entered.
std::filesystem::path enter_working_folder();

// Test hook: the folder that resource_path treats as the executable's own
// (empty restores the real one).
void set_executable_dir_for_tests(const std::filesystem::path& dir);

// The YuNet face detector's file name among the shipped files.
inline constexpr const char* YUNET_MODEL_FILE = "face_detection_yunet_2022mar.onnx";
// The person detector's (YOLOX-Nano) file name among the shipped files.
inline constexpr const char* PERSON_MODEL_FILE = "yolox_nano.onnx";

// The shipped files, resolved once at start-up.
struct ResourcePaths {
    std::filesystem::path icon_on;
    std::filesystem::path icon_off;
    std::filesystem::path face_cascade;          // FACE_CASCADE_FILE_PATH
    std::filesystem::path profile_face_cascade;  // PROFILE_FACE_CASCADE_FILE_PATH
    std::filesystem::path prototxt;              // PROTOTXT_PATH
    std::filesystem::path caffemodel;            // CAFFEMODEL_PATH
    std::filesystem::path yunet;                 // the YuNet face detector (ONNX)
    std::filesystem::path person;                // the person detector (ONNX)
};

// Resolves the names in their fixed order and stores them.
const ResourcePaths& resolve_resource_paths();
// The stored paths (resolved on first use if nobody did before).
const ResourcePaths& resource_paths();

}  // namespace kw
