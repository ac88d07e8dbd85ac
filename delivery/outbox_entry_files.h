#pragma once
// Inside the outbox (its queue on disk and its senders): the files of an
// entry and the helpers both halves use. Not for callers of the outbox.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kw::outbox_files {

inline constexpr const char* ENTRY_FILE = "entry.json";
inline constexpr const char* SNAPSHOT_FILE = "snapshot.jpg";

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
