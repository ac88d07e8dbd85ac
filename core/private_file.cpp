#include "core/private_file.h"

#include "core/resources.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // MinGW's headers define it already
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kw {

namespace fs = std::filesystem;

namespace {

std::atomic<SaveFault> g_fault{SaveFault::None};
std::mutex& g_observer_mutex = *new std::mutex;
std::function<void(const fs::path&)>& g_observer = *new std::function<void(const fs::path&)>;

void synced(const fs::path& path) {
    std::function<void(const fs::path&)> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) observer(path);
}

#ifdef _WIN32
[[noreturn]] void fail(DWORD error, const fs::path& path) {
    throw std::system_error(static_cast<int>(error), std::system_category(), path_text(path.filename()));
}

// A new file, never an existing one nor a link's target.
HANDLE create_new(const fs::path& path) {
    if (!DeleteFileW(path.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) fail(error, path);
    }
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail(GetLastError(), path);
    return file;
}

void flush_and_close(HANDLE file, const fs::path& path) {
    const bool flushed = FlushFileBuffers(file);
    if (!flushed || g_fault.load() == SaveFault::Sync) {
        const DWORD error = flushed ? ERROR_IO_DEVICE : GetLastError();
        CloseHandle(file);
        fail(error, path);
    }
    if (!CloseHandle(file)) fail(GetLastError(), path);
    synced(path);
}
#else
[[noreturn]] void fail(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), path_text(path.filename()));
}

// A new file, never an existing one nor a link's target.
int create_new(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, path);
    // A umask that takes away the owner's rights must not leave a file the
    // owner cannot reopen.
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    return fd;
}

void sync_and_close(int fd, const fs::path& path) {
    const int result = ::fsync(fd);
    if (result != 0 || g_fault.load() == SaveFault::Sync) {
        const int error = result != 0 ? errno : EIO;
        ::close(fd);
        fail(error, path);
    }
    if (::close(fd) != 0) fail(errno, path);
    synced(path);
}
#endif

}  // namespace

#ifdef _WIN32
void write_private_file(const fs::path& path, std::string_view bytes) {
    const HANDLE file = create_new(path);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, size_t{1} << 20));
        const bool wrote = WriteFile(file, bytes.data() + done, chunk, &written, nullptr);
        if (!wrote || g_fault.load() == SaveFault::Write) {
            const DWORD error = wrote ? ERROR_DISK_FULL : GetLastError();
            CloseHandle(file);
            fail(error, path);
        }
        done += written;
    }
    if (bytes.empty() && g_fault.load() == SaveFault::Write) {
        CloseHandle(file);
        fail(ERROR_DISK_FULL, path);
    }
    flush_and_close(file, path);
}

void create_private_file(const fs::path& path) {
    const HANDLE file = create_new(path);
    if (!CloseHandle(file)) fail(GetLastError(), path);
}

void sync_private_file(const fs::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail(GetLastError(), path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        fail(ERROR_CANT_ACCESS_FILE, path);
    }
    flush_and_close(file, path);
}
#else
void write_private_file(const fs::path& path, std::string_view bytes) {
    const int fd = create_new(path);
    const char* data = bytes.data();
    size_t left = bytes.size();
    bool fault = g_fault.load() == SaveFault::Write;
    while (left > 0 || fault) {
        const ssize_t n = left > 0 ? ::write(fd, data, left) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fault) {
            const int error = n < 0 ? errno : fault ? ENOSPC : EIO;
            ::close(fd);
            fail(error, path);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    sync_and_close(fd, path);
}

void create_private_file(const fs::path& path) {
    const int fd = create_new(path);
    if (::close(fd) != 0) fail(errno, path);
}

void sync_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(EINVAL, path);
    }
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    sync_and_close(fd, path);
}
#endif

void inject_save_fault_for_tests(SaveFault fault) { g_fault = fault; }

void observe_file_syncs_for_tests(std::function<void(const fs::path&)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

#ifdef _WIN32
void make_private_dir(const fs::path& path) {
    fs::create_directories(path);
}
void make_new_files_private() {}
void sync_dir(const fs::path&) {}
#else
namespace {
[[noreturn]] void fail_on_dir(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), path_text(path.filename()));
}
}  // namespace

void make_private_dir(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        if (::mkdir(path.c_str(), 0700) != 0) {
            const int error = errno;
            // Another thread may have made it meanwhile.
            if (error != EEXIST || !fs::is_directory(path, ec)) fail_on_dir(error == EEXIST ? ENOTDIR : error, path);
        }
    }
    // Opened without following a link: a link at the name is refused, never
    // its target's mode changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail_on_dir(errno, path);
    if (::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        fail_on_dir(error, path);
    }
    ::close(fd);
}

void make_new_files_private() {
    ::umask(077);
}

void sync_dir(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif


}  // namespace kw
