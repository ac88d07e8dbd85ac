#include "delivery/private_files.h"

#include <cerrno>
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
void make_private_dir(const fs::path& path) {
    fs::create_directories(path);
}
void make_new_files_private() {}
void sync_dir(const fs::path&) {}
#else
namespace {
[[noreturn]] void fail(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), path_text(path.filename()));
}
}  // namespace

void make_private_dir(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        if (::mkdir(path.c_str(), 0700) != 0) {
            const int error = errno;
            // Another thread may have made it meanwhile.
            if (error != EEXIST || !fs::is_directory(path, ec)) fail(error == EEXIST ? ENOTDIR : error, path);
        }
    }
    // Opened without following a link: a link at the name is refused, never
    // its target's mode changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    if (::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, path);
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
