#include "core/resources.h"

#include <filesystem>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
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

fs::path working_folder_for(const fs::path& start_dir, const fs::path& exe_dir, const fs::path& user_data_root) {
    if (user_data_root.empty() || exe_dir.empty()) return start_dir;
    // The program's folder or one inside it, compared as the file system sees
    // them: case, short names and links.
    std::error_code ec;
    for (fs::path dir = fs::absolute(start_dir, ec); !ec && !dir.empty(); dir = dir.parent_path()) {
        if (fs::equivalent(dir, exe_dir, ec)) return user_data_root / USER_DATA_FOLDER_NAME;
        ec.clear();
        if (dir == dir.parent_path()) break;
    }
    return start_dir;
}

fs::path enter_working_folder() {
#ifdef _WIN32
    fs::path local_app_data;
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) local_app_data = folder;
    CoTaskMemFree(folder);
    const fs::path start = fs::current_path();
    const fs::path chosen = working_folder_for(start, executable_dir(), local_app_data);
    if (chosen == start) return {};
    fs::create_directories(chosen);
    fs::current_path(chosen);
    return chosen;
#else
    return {};
#endif
}

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

void set_executable_dir_for_tests(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_exe_dir_override = dir;
}

const ResourcePaths& resolve_resource_paths() {
    ResourcePaths p;
    p.icon_on = resource_path("icon_on.png");
    p.icon_off = resource_path("icon_off.png");
    p.face_cascade = resource_path("haarcascade_frontalface_default.xml");
    p.profile_face_cascade = resource_path("haarcascade_profileface.xml");
    p.prototxt = resource_path("deploy.prototxt.txt");
    p.caffemodel = resource_path("res10_300x300_ssd_iter_140000.caffemodel");
    p.yunet = resource_path(YUNET_MODEL_FILE);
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
