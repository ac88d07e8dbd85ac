#pragma once
// Files only their owner may read: the outbox's entries and the clips hold
// pictures of the room. On Linux files are made 0600 and folders 0700; on
// Windows the user's own folders already keep others out, and nothing changes.

#include "core/private_file.h"

#include <filesystem>

namespace kw {

// write_private_file and sync_private_file are core/private_file.h's.

// Creates the folder owner-only, or makes an existing one owner-only; a link
// at the name is refused, not followed. Throws std::system_error or
// std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& path);

// From now on, files and folders the process creates (config.json and its
// backups, the log, clips written by any library) are its owner's alone
// (umask 077). Does nothing on Windows.
void make_new_files_private();

// Syncs a folder's entries (new names, renames) to the disk; best effort.
void sync_dir(const std::filesystem::path& path);

}  // namespace kw
