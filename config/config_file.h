#pragma once
// config.json: the settings between runs.

#include "config/settings.h"
#include "core/private_file.h"

#include <string>

namespace kw {

// Fills the live settings from CONFIG_FILE in the working directory. A missing
// file is created from the values in memory; a file that does not parse (or
// whose top level is not an object) is moved aside to a backup that never
// replaces an earlier one, rewritten from memory and read again. A value of the
// wrong JSON type, or one no detector can work with, is reported in one line
// naming its key and replaced by its default.
void load_config();

// config.json holds the webhook's token. A file that others may read is made
// its owner's alone (group and others lose every right; a read-only file stays
// read-only), with a line. Nothing on Windows.
void make_config_file_private();

// Writes the values in memory to CONFIG_FILE through a temporary file
// that is synced to the disk and only then renamed over the old one, so a
// failed save or a power cut leaves the old file whole. Prints
// "設定を保存しました。" or the failure line; the caller learns nothing.
void save_config();

// Puts `text` in the file at `path` whole: written to `path` + ".tmp", synced
// to the disk and renamed over the old file, so that a failure or a power cut
// leaves either the old file or the new one. Throws std::system_error (or
// std::filesystem::filesystem_error) on a failure; the temporary file is then
// removed.
void write_file_whole(const std::string& path, const std::string& text);

// The exact text save_config writes for the values in memory (LF line ends;
// the stream adds CR on Windows).
std::string settings_to_json_text();

// Backup name for a corrupt file at `epoch_seconds`, never one that exists:
// "config.json.{epoch}.bak", then "config.json.{epoch}.2.bak", ...
std::string backup_file_name(long long epoch_seconds);

// The save-fault test hook (inject_save_fault_for_tests) is private_file.h's.

}  // namespace kw
