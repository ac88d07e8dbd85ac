#pragma once
// Files only their owner may read (config.json holds the webhook's token, the
// outbox's entries and the clips hold pictures of the room), written so that a
// power cut never leaves a short file behind a name that was published.
//
// Every file is created new: whatever stands at its name (a stale temporary
// file, a symbolic link) is removed first and never opened, so no write ever
// goes through a link to a file elsewhere; a file's final name that may hold
// a file worth keeping (a clip) is only ever taken where nothing stands. Linux: O_CREAT | O_EXCL |
// O_NOFOLLOW, mode 0600; Windows: CREATE_NEW (the user's own folders already
// keep others out). Bytes reach the disk before the file is closed (fsync;
// FlushFileBuffers on Windows).

#include <filesystem>
#include <functional>
#include <string_view>

namespace kw {

// Writes `bytes` to a new file at `path` (see above), synced to the disk
// before it returns. Throws std::system_error naming the file.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file at `path` the same way, for a library that opens it
// by name afterwards. Throws std::system_error naming the file. Only for a
// name that is the caller's own temporary one: whatever stands there is removed.
void create_private_file(const std::filesystem::path& path);

// Creates an empty file at `path`, its owner's alone, only where nothing
// stands at the name: false when the name is taken (a file, a folder or a
// link, which is left as it is). For a file's final name (a clip).
// Throws std::system_error naming the file on any other failure.
bool create_private_file_if_free(const std::filesystem::path& path);

// Renames `from` to `to` (a file replaces a file at `to`; a folder needs a
// free name). Windows refuses a rename for a moment while another program
// (an anti-virus scanner, an indexer) has a file open: such a refusal (a
// sharing violation, access denied; EBUSY elsewhere) is tried again, after
// short waits on the installed clock that grow from 50 ms to 500 ms, for
// RENAME_RETRY_SEC in all. Throws std::system_error naming the file when the
// rename still fails, or at once for any other failure.
inline constexpr double RENAME_RETRY_SEC = 3.0;
void rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to);

// For a file a library wrote and closed (a finished clip): opens it without
// following a link, makes it its owner's alone and syncs its bytes to the
// disk. Throws std::system_error naming the file (also when a link or
// anything but a regular file stands at the name).
void sync_private_file(const std::filesystem::path& path);

// Creates the folder owner-only (0700), or makes an existing one owner-only;
// a link at the name is refused, not followed. On Windows it only creates the
// folder. Throws std::system_error or std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& path);

// From now on, files and folders the process creates (config.json and its
// backups, the log, clips written by any library) are its owner's alone
// (umask 077). Does nothing on Windows.
void make_new_files_private();

// Syncs a folder's entries (new names, renames) to the disk; best effort,
// nothing on Windows.
void sync_dir(const std::filesystem::path& path);

// Test hook: the following writes and syncs fail at `fault` as the system
// would report it (Write: a full disk; Sync: an I/O error), after the real call
// was made, through the same error path as a real failure. None: they run as
// they are.
enum class SaveFault { None, Write, Sync };
void inject_save_fault_for_tests(SaveFault fault);

// Test hook: the next `times` calls of rename_retrying's rename fail as a
// momentary refusal would (a sharing violation on Windows, EBUSY elsewhere),
// before the real call is made. 0: renames run as they are.
void fail_renames_for_tests(int times);

// Test hook: called with the path of every file whose bytes are synced
// (write_private_file, sync_private_file), just after the sync. Empty: none.
void observe_file_syncs_for_tests(std::function<void(const std::filesystem::path&)> observer);

}  // namespace kw
