#include "delivery/private_files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/resources.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kw {

namespace fs = std::filesystem;

#ifdef _WIN32
void write_private_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), path_text(path.filename()));
}

void make_private_dir(const fs::path& path) {
    fs::create_directories(path);
}
void make_private_file(const fs::path&) {}
void make_new_files_private() {}
void sync_dir(const fs::path&) {}
#else
namespace {
[[noreturn]] void fail(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), path_text(path.filename()));
}
}  // namespace

void write_private_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, path);
    // A file that existed keeps its old mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            fail(error, path);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
    }
    if (::close(fd) != 0) fail(errno, path);
}

void make_private_dir(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        if (::mkdir(path.c_str(), 0700) != 0) {
            const int error = errno;
            // Another thread may have made it meanwhile.
            if (error != EEXIST || !fs::is_directory(path, ec)) fail(error == EEXIST ? ENOTDIR : error, path);
        }
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

void make_private_file(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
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
