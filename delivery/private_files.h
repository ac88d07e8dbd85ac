#pragma once
// Files only their owner may read: the outbox's entries and the clips hold
// pictures of the room. On Linux files are made 0600 and folders 0700; on
// Windows the user's own folders already keep others out, and nothing changes.

#include <filesystem>
#include <string>

namespace kw {

// Writes `bytes` to a new file at `path` (replacing one that is there), owner
// read/write only, synced to the disk before it returns. Throws
// std::system_error naming the file.
void write_private_file(const std::filesystem::path& path, const std::string& bytes);

// Creates the folder owner-only, or makes an existing one owner-only. Throws
// std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& path);

// Makes an existing file owner read/write only. Throws
// std::filesystem::filesystem_error.
void make_private_file(const std::filesystem::path& path);

// From now on, files and folders the process creates (config.json and its
// backups, the log, clips written by any library) are its owner's alone
// (umask 077). Does nothing on Windows.
void make_new_files_private();

// Syncs a folder's entries (new names, renames) to the disk; best effort.
void sync_dir(const std::filesystem::path& path);

}  // namespace kw
