// The outbox's start: what it finds in its folder, committed, queued, removed
// or left alone.
#include "delivery/outbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/private_file.h"
#include "core/resources.h"
#include "delivery/outbox_entry_files.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace outbox_files;

// "r-000000000012" -> lane and sequence; false for any other name.
bool parse_entry_name(const std::string& name, Lane& lane, std::uint64_t& sequence) {
    if (name.size() != 2 + SEQUENCE_DIGITS || name[1] != '-') return false;
    if (name[0] == 'r') {
        lane = Lane::Reports;
    } else if (name[0] == 'c') {
        lane = Lane::Clips;
    } else {
        return false;
    }
    sequence = 0;
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        sequence = sequence * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return true;
}

// ".tmp-r-000000000012": the entry r-000000000012 being built.
bool parse_temp_name(const std::string& name, Lane& lane, std::uint64_t& sequence) {
    const std::string prefix = TEMP_PREFIX;
    return name.rfind(prefix, 0) == 0 && parse_entry_name(name.substr(prefix.size()), lane, sequence);
}

// ".tmp-000000000012": an entry being built by an earlier version. Its name
// does not tell its lane, and that version posted an entry at once when its
// commit failed: it is removed as torn, never committed.
bool is_earlier_temp_name(const std::string& name) {
    const std::string prefix = TEMP_PREFIX;
    if (name.size() != prefix.size() + SEQUENCE_DIGITS || name.rfind(prefix, 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// A folder itself, never a link to one.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// The entry in `folder`, when its entry.json parses and the file it names is
// there: a clip's entry.json is written before the clip moves in.
std::optional<std::pair<bool, std::string>> whole_entry(const fs::path& folder) {
    try {
        const json doc = json::parse(read_whole_file(folder / ENTRY_FILE));
        const bool clip = doc.at("kind").get<std::string>() == "clip";
        std::string file;
        if (clip || doc.contains("file")) {
            file = doc.at("file").get<std::string>();
            std::error_code ec;
            if (!names_own_file(folder, file) || !fs::is_regular_file(fs::symlink_status(folder / file, ec)))
                return std::nullopt;
        }
        return std::make_pair(clip, clip ? file : std::string());
    } catch (...) {
        return std::nullopt;
    }
}

// When an entry was made, from entry.json; 0 (long ago) when it does not say.
double entry_made_at(const fs::path& folder) {
    try {
        return json::parse(read_whole_file(folder / ENTRY_FILE)).value("made_at", 0.0);
    } catch (...) {
        return 0.0;
    }
}

// The monotonic time of wall-clock `made_at`, no later than now.
double made_on_monotonic(double made_at) {
    return clock().monotonic() - std::max(0.0, clock().now() - made_at);
}

std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        std::error_code size_ec;
        if (item.is_regular_file(size_ec)) {
            const auto size = item.file_size(size_ec);
            if (!size_ec) total += size;
        }
    }
    return total;
}

}  // namespace

void Outbox::scan() {
    make_private_dir(dir_);
    std::vector<fs::path> torn;
    // Entries whose entry.json names a file outside their folder: broken.
    std::vector<fs::path> misnamed;
    std::vector<std::pair<Lane, Entry>> found;
    std::vector<std::tuple<Lane, Entry, fs::path>> uncommitted;
    std::vector<std::string> foreign;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(dir_, ec)) {
        const std::string name = path_text(item.path().filename());
        Lane lane{};
        std::uint64_t sequence = 0;
        // Only folders of the outbox's own names are its own; anything else
        // (a file, a link, a folder of another name) belongs to someone else.
        const bool folder = is_real_folder(item.path());
        if (folder && parse_entry_name(name, lane, sequence)) {
            next_sequence_ = std::max(next_sequence_, sequence + 1);
            try {
                const json doc = json::parse(read_whole_file(item.path() / ENTRY_FILE));
                Entry entry;
                entry.name = name;
                entry.clip = doc.at("kind").get<std::string>() == "clip";
                if (entry.clip || doc.contains("file")) {
                    const std::string file = doc.at("file").get<std::string>();
                    if (!names_own_file(item.path(), file)) {
                        misnamed.push_back(item.path());
                        continue;
                    }
                    if (entry.clip) entry.clip_file = file;
                }
                // Entries written before holds existed have none: due at once.
                entry.due = restored_due(doc, name);
                entry.made = made_on_monotonic(doc.value("made_at", 0.0));
                entry.bytes = folder_bytes(item.path());
                found.emplace_back(lane, std::move(entry));
            } catch (...) {
                torn.push_back(item.path());
            }
        } else if (folder && parse_temp_name(name, lane, sequence)) {
            next_sequence_ = std::max(next_sequence_, sequence + 1);
            // Built whole, and its commit was refused: it is committed now,
            // and was never posted otherwise.
            if (const auto whole = whole_entry(item.path())) {
                Entry entry;
                entry.name = name.substr(std::string(TEMP_PREFIX).size());
                entry.clip = whole->first;
                entry.clip_file = whole->second;
                entry.due = entry_due(item.path(), entry.name);
                entry.made = made_on_monotonic(entry_made_at(item.path()));
                entry.bytes = folder_bytes(item.path());
                uncommitted.emplace_back(lane, std::move(entry), item.path());
            } else {
                torn.push_back(item.path());
            }
        } else if (folder && is_earlier_temp_name(name)) {
            torn.push_back(item.path());
        } else {
            foreign.push_back(name);
        }
    }
    for (const fs::path& path : misnamed) {
        print("エラー: 送信箱のエントリ(" + path_text(path.filename()) +
              ")が壊れているため削除します: " + BAD_FILE_NAME);
        torn.push_back(path);
    }
    for (const fs::path& path : torn) {
        // A clip caught in a torn entry is the only copy of that recording:
        // it goes back to the working directory, as an unsent clip would.
        std::error_code it_ec;
        bool kept_clip = false;
        for (const auto& file : fs::directory_iterator(path, it_ec)) {
            const std::string file_name = path_text(file.path().filename());
            std::error_code type_ec;
            if (file_name.rfind("rec_", 0) != 0 || !fs::is_regular_file(fs::symlink_status(file.path(), type_ec))) {
                continue;
            }
            const fs::path target = free_name_in(work_dir_, file_name);
            try {
                rename_retrying(file.path(), target);
                print("送信できなかったため、ローカルファイル(" + path_text(target.filename()) + ")を残しました。");
            } catch (const std::exception&) {
                kept_clip = true;  // the folder stays: the next start tries again
            }
        }
        if (kept_clip) continue;
        std::error_code rm_ec;
        // remove_all removes a link inside, never what it points to.
        fs::remove_all(path, rm_ec);
        if (std::find(misnamed.begin(), misnamed.end(), path) == misnamed.end()) {
            print("送信箱の書きかけのエントリ(" + path_text(path.filename()) + ")を削除しました。");
        }
    }
    for (auto& [lane, entry, temp] : uncommitted) {
        try {
            sync_dir(temp);
            rename_retrying(temp, dir_ / entry.name);
            print("送信箱の確定できなかったエントリ(" + entry.name + ")を確定しました。");
            found.emplace_back(lane, std::move(entry));
        } catch (const std::exception& e) {
            print("警告: 送信箱のエントリ(" + entry.name + ")を確定できませんでした: " + single_line(e.what()) +
                  "。次回の起動時にもう一度試します。");
        }
    }
    if (!uncommitted.empty()) sync_dir(dir_);
    if (!foreign.empty()) {
        std::sort(foreign.begin(), foreign.end());
        constexpr size_t NAMED = 5;
        std::string names;
        for (size_t i = 0; i < foreign.size() && i < NAMED; ++i) names += (i == 0 ? "" : "、") + foreign[i];
        if (foreign.size() > NAMED) names += " ほか" + std::to_string(foreign.size() - NAMED) + "件";
        print("送信箱のフォルダ(" + path_text(dir_.filename()) + ")に送信箱のものではない項目が" +
              std::to_string(foreign.size()) + "件あります。削除せずに残します: " + names);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.second.name.substr(2) < b.second.name.substr(2); });
    size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& [lane, entry] : found) {
            total_bytes_ += entry.bytes;
            lane_state(lane).queue.push_back(std::move(entry));
            ++count;
        }
        enforce_size_bound();
    }
    if (count > 0) print("送信箱に未送信の投稿が" + std::to_string(count) + "件あります。順に送信します。");
}

}  // namespace kw
