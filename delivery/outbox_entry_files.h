#pragma once
// Inside the outbox (its queue on disk and its senders): the files of an
// entry and the helpers both halves use. Not for callers of the outbox.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kw::outbox_files {

inline constexpr const char* ENTRY_FILE = "entry.json";
// An entry being built: ".tmp-" and its name; the names' sequence numbers.
inline constexpr const char* TEMP_PREFIX = ".tmp-";
inline constexpr size_t SEQUENCE_DIGITS = 12;
inline constexpr const char* SNAPSHOT_FILE = "snapshot.jpg";
// Why an entry naming a file outside its folder is broken.
inline constexpr const char* BAD_FILE_NAME = "添付ファイルの名前が送信箱のエントリの中のファイルではありません";

// Whether `name`, as an entry's entry.json gives it, names a file of the
// entry's own `folder`: a plain file name (not empty, no folder part, no "..",
// not absolute, no drive) that is either absent or a file of its own there,
// never a link (symbolic or hard) to a file elsewhere. Anything else makes the
// entry broken: nothing it names is read, posted or removed.
bool names_own_file(const std::filesystem::path& folder, const std::string& name);

// The whole file; throws std::runtime_error naming it (never its folder).
std::string read_whole_file(const std::filesystem::path& path);

// A name in `folder` for `file_name` that no file has yet: the name itself,
// else "stem_2.ext", "stem_3.ext", ...
std::filesystem::path free_name_in(const std::filesystem::path& folder, const std::string& file_name);

// A held entry's monotonic due time (0 for an entry not held), from its
// entry.json as a start finds it (outbox_holds.cpp); `name` is for its line.
double restored_due(const nlohmann::json& doc, const std::string& name);
double entry_due(const std::filesystem::path& folder, const std::string& name);

}  // namespace kw::outbox_files
