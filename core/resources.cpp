/*
 * Locates the program's shipped files from the folder of its executable and chooses the working
 * directory for its own files. executable_dir feeds both: resource_path and guide_page_path search
 * around it, and working_folder_for compares the start folder with it. resource_path falls back to
 * the working directory, so enter_working_folder has to run before resolve_resource_paths if that
 * fallback is to mean the chosen folder. One mutex guards the test override and the stored paths.
 */
#include "core/resources.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kw {
namespace fs = std::filesystem;
namespace {

// Never destroyed: the monitoring thread reads the paths while exit() may run.
std::mutex& g_mutex = *new std::mutex;
fs::path& g_exe_dir_override = *new fs::path;
ResourcePaths& g_paths = *new ResourcePaths;
bool g_resolved = false;

fs::path executable_dir() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_exe_dir_override.empty()) return g_exe_dir_override;
    }
    std::error_code ec;
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0) return {};
    return fs::path(std::wstring(buf, n)).parent_path();
#else
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
#endif
}

}  // namespace

// For an executable in /usr/bin this tries /usr/bin/resources, then /usr/share/kestrelwatch. The
// first folder that exists wins, even if the file is only in the second.
fs::path resource_path(const fs::path& relative_path) {
    std::error_code ec;
    const fs::path dir = executable_dir();
    if (!dir.empty()) {
        for (const fs::path& folder : {dir / "resources", dir.parent_path() / "share" / "kestrelwatch"}) {
            if (fs::is_directory(folder, ec)) return folder / relative_path;
        }
    }
    return fs::absolute(fs::current_path(ec), ec) / relative_path;
}

namespace {

// Whether `dir` is `folder` or lies inside it, compared as the file system
// sees them: case, short names and links.
bool is_inside(const fs::path& dir, const fs::path& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    for (fs::path d = fs::absolute(dir, ec); !ec && !d.empty(); d = d.parent_path()) {
        // Parts that cannot be compared, such as a missing folder, are skipped: the error is
        // cleared so that the walk goes on to the parent. The root is its own parent, so the break
        // below ends the loop.
        if (fs::equivalent(d, folder, ec)) return true;
        ec.clear();
        if (d == d.parent_path()) break;
    }
    return false;
}

unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

}  // namespace

fs::path working_folder_for(const StartFolders& folders, const std::function<bool(const fs::path&)>& can_write) {
    if (folders.user_data_root.empty() || folders.exe_dir.empty()) return folders.start_dir;
    const fs::path user_data = folders.user_data_root / USER_DATA_FOLDER_NAME;
    if (is_inside(folders.start_dir, folders.exe_dir)) return user_data;
    // Started by the system without a folder of its own (a scheduled task, a
    // Run entry): settings, log and clips never go among the system's files.
    if (is_inside(folders.start_dir, folders.system_dir)) return user_data;
    // Asked last because folder_is_writable creates a file, which should not happen in the
    // program's or the system's folder.
    if (!can_write(folders.start_dir)) return user_data;
    return folders.start_dir;
}

bool folder_is_writable(const fs::path& dir) {
    // Process id and serial keep concurrent checks apart; a name clash would make the creation
    // fail and the folder look read-only.
    static std::atomic<unsigned> serial{0};
    const fs::path probe = dir / (".kestrelwatch-write-check-" + std::to_string(process_id()) + "-" +
                                  std::to_string(serial.fetch_add(1)) + ".tmp");
#ifdef _WIN32
    // Removed by the system when closed, whatever happens in between.
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
#else
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
#endif
}

StartFolders platform_start_folders() {
    StartFolders folders;
    folders.start_dir = fs::current_path();
    folders.exe_dir = executable_dir();
#ifdef _WIN32
    const auto known_folder = [](REFKNOWNFOLDERID id) {
        fs::path path;
        PWSTR folder = nullptr;
        // The buffer has to be freed even after a failure, and CoTaskMemFree accepts null. The
        // path then stays empty, which stands for an unknown folder.
        if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) path = folder;
        CoTaskMemFree(folder);
        return path;
    };
    folders.user_data_root = known_folder(FOLDERID_LocalAppData);
    folders.system_dir = known_folder(FOLDERID_Windows);
#endif
    return folders;
}

fs::path enter_working_folder() {
    const StartFolders folders = platform_start_folders();
    const fs::path chosen = working_folder_for(folders, folder_is_writable);
    // Also true when the program was started in its user data folder; the paths are compared by
    // spelling.
    if (chosen == folders.start_dir) return {};
    fs::create_directories(chosen);
    fs::current_path(chosen);
    return chosen;
}

fs::path guide_page_path() {
    const fs::path dir = executable_dir();
    if (dir.empty()) return {};
    std::error_code ec;
    // Tests for the file itself, so a folder without the page does not hide the other one.
    for (const fs::path& page : {dir / GUIDE_PAGE_FILE, dir.parent_path() / "share" / "doc" / "kestrelwatch" / GUIDE_PAGE_FILE}) {
        if (fs::is_regular_file(page, ec)) return page;
    }
    return {};
}

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// Paths already stored keep their old folder until resolve_resource_paths runs again.
void set_executable_dir_for_tests(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_exe_dir_override = dir;
}

// Builds the paths before taking g_mutex, because resource_path locks it through executable_dir
// and a second lock by the same thread would deadlock. Each call overwrites the object that
// earlier returned references point to.
const ResourcePaths& resolve_resource_paths() {
    ResourcePaths p;
    p.icon_on = resource_path("icon_on.png");
    p.icon_off = resource_path("icon_off.png");
    p.face_cascade = resource_path("haarcascade_frontalface_default.xml");
    p.profile_face_cascade = resource_path("haarcascade_profileface.xml");
    p.prototxt = resource_path("deploy.prototxt.txt");
    p.caffemodel = resource_path("res10_300x300_ssd_iter_140000.caffemodel");
    p.yunet = resource_path(YUNET_MODEL_FILE);
    p.person = resource_path(PERSON_MODEL_FILE);
    std::lock_guard lock(g_mutex);
    g_paths = p;
    g_resolved = true;
    return g_paths;
}

const ResourcePaths& resource_paths() {
    {
        std::lock_guard lock(g_mutex);
        if (g_resolved) return g_paths;
    }
    return resolve_resource_paths();
}

}  // namespace kw
