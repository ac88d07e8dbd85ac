/*
 * Creates, fills, syncs and renames owner-only files, with one set of helpers for Windows and one
 * for POSIX. A write runs create_new, which clears the name and calls open_new, then the write
 * loop, then the flush-and-close helper, which reports the path to the test observer. A helper
 * that fails closes what it opened and throws, so no handle outlives an exception. To publish a
 * file durably, write it under a temporary name, call rename_retrying, then sync_dir. The fault,
 * the rename counter and the observer are process-wide state set by the test hooks.
 */
#include "core/private_file.h"

#include "core/platform.h"
#include "core/resources.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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
std::atomic<int> g_failing_renames{0};
std::mutex& g_observer_mutex = *new std::mutex;
std::function<void(const fs::path&)>& g_observer = *new std::function<void(const fs::path&)>;

// Copies the observer under the lock and calls the copy after releasing it, so an observer that
// itself calls observe_file_syncs_for_tests does not deadlock on this non-recursive mutex.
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

// A new file where nothing stands at the name; INVALID_HANDLE_VALUE when the
// name is taken.
HANDLE open_new(const fs::path& path) {
    // GetFileAttributesW describes a link itself, so a link whose target is missing counts as
    // taken here; CREATE_NEW could otherwise create the file at its target.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return INVALID_HANDLE_VALUE;
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) fail(error, path);
    }
    return file;
}

// A new file, never an existing one nor a link's target.
HANDLE create_new(const fs::path& path) {
    if (!DeleteFileW(path.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) fail(error, path);
    }
    const HANDLE file = open_new(path);
    if (file == INVALID_HANDLE_VALUE) fail(ERROR_FILE_EXISTS, path);
    return file;
}

// Owns the handle and closes it on each path. The observer hears of the file only after both the
// flush and the close succeeded.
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

// A new file where nothing stands at the name (a link included); -1 when
// the name is taken.
int open_new(const fs::path& path) {
    // O_EXCL refuses a link even when its target is missing. Mode 0600 applies from the first
    // moment, so the file is never open to others between its creation and the fchmod below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return -1;
        fail(errno, path);
    }
    // A umask that takes away the owner's rights must not leave a file the
    // owner cannot reopen.
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    return fd;
}

// A new file, never an existing one nor a link's target.
int create_new(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, path);
    const int fd = open_new(path);
    if (fd < 0) fail(EEXIST, path);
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
        // WriteFile counts in 32 bits, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes two full pieces and one of 0.5 MiB, provided each is written whole.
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

bool create_private_file_if_free(const fs::path& path) {
    const HANDLE file = open_new(path);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (!CloseHandle(file)) fail(GetLastError(), path);
    return true;
}

void sync_private_file(const fs::path& path) {
    // FlushFileBuffers needs write access. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which
    // lets the attribute check below refuse it.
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
    // An injected fault enters the loop even for empty content. With 10 bytes and the fault set,
    // the real write may store all 10 and the call still throws ENOSPC.
    while (left > 0 || fault) {
        const ssize_t n = left > 0 ? ::write(fd, data, left) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fault) {
            // A real errno wins over the injected ENOSPC. A write that stores nothing without an
            // error becomes EIO, so the loop cannot spin for ever.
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

bool create_private_file_if_free(const fs::path& path) {
    const int fd = open_new(path);
    if (fd < 0) return false;
    if (::close(fd) != 0) fail(errno, path);
    return true;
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
    // The library chose the mode when it created the file. Setting it before the sync lets fsync
    // cover the mode as well as the bytes.
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    sync_and_close(fd, path);
}
#endif

namespace {

// A refusal that another program's open handle causes, and that its close
// ends.
bool momentary_refusal(const std::error_code& ec) {
#ifdef _WIN32
    // Raw codes have a meaning only within their category. Codes the switch does not name still
    // count if the library maps them to one of the two conditions below.
    if (ec.category() == std::system_category()) {
        switch (ec.value()) {
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
            case ERROR_ACCESS_DENIED:
                return true;
            default:
                break;
        }
    }
    return ec == std::errc::permission_denied || ec == std::errc::device_or_resource_busy;
#else
    return ec == std::errc::device_or_resource_busy;
#endif
}

std::error_code rename_once(const fs::path& from, const fs::path& to) {
    // Takes one simulated failure atomically: compare_exchange_weak reloads `failing` when another
    // thread was first, and the count never drops below zero. With 2 set, two calls fail (2 to 1,
    // 1 to 0) and the third renames.
    int failing = g_failing_renames.load();
    while (failing > 0 && !g_failing_renames.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) {
#ifdef _WIN32
        return {ERROR_SHARING_VIOLATION, std::system_category()};
#else
        return std::make_error_code(std::errc::device_or_resource_busy);
#endif
    }
#ifdef _WIN32
    // A file replaces a file at the new name; a folder is only ever moved to
    // a free name (MoveFileEx refuses the replace flag for folders).
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        flags |= MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(from.c_str(), to.c_str(), flags)) return {static_cast<int>(GetLastError()), std::system_category()};
#else
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
#endif
    return {};
}

}  // namespace

// Sums the planned waits, not measured time, so a fake clock gives the same schedule. The waits
// run 0.05, 0.1, 0.2, 0.4, then 0.5 four times, 2.75 s in all; one more would make 3.25 and pass
// the limit, so the ninth refusal throws. The 1e-9 absorbs rounding when a sum lands on the limit.
void rename_retrying(const fs::path& from, const fs::path& to) {
    double waited = 0.0;
    double wait = 0.05;
    for (;;) {
        const std::error_code ec = rename_once(from, to);
        if (!ec) return;
        if (!momentary_refusal(ec) || waited + wait > RENAME_RETRY_SEC + 1e-9)
            throw std::system_error(ec, path_text(from.filename()));
        clock().sleep(wait);
        waited += wait;
        wait = std::min(wait * 2.0, 0.5);
    }
}

void fail_renames_for_tests(int times) { g_failing_renames = std::max(times, 0); }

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
    // is_directory follows links, so a link to a folder passes here and is refused by the open
    // below. mkdir makes only the last folder; a missing parent throws.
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

// The umask is process-wide and affects only what is created afterwards: a file asked for as 0666
// gets 0600, a folder asked for as 0777 gets 0700.
void make_new_files_private() {
    ::umask(077);
}

// A rename is sure to survive a power cut only once the folder that holds the name is synced too.
void sync_dir(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif


}  // namespace kw
