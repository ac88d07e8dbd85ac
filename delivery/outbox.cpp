#include "delivery/outbox.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/resources.h"
#include "delivery/outbox_entry_files.h"
#include "core/private_file.h"

namespace kw {

namespace outbox_files {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("ファイルを開けません: " + path_text(path.filename()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("ファイルを読み込めません: " + path_text(path.filename()));
    return bytes;
}

fs::path free_name_in(const fs::path& folder, const std::string& file_name) {
    fs::path candidate = folder / file_name;
    std::error_code ec;
    const fs::path stem = fs::path(file_name).stem();
    const fs::path ext = fs::path(file_name).extension();
    for (int n = 2; fs::exists(candidate, ec); ++n) {
        candidate = folder / (stem.string() + "_" + std::to_string(n) + ext.string());
    }
    return candidate;
}

}  // namespace outbox_files

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace outbox_files;

constexpr const char* TEMP_PREFIX = ".tmp-";
constexpr size_t SEQUENCE_DIGITS = 12;

char lane_letter(Lane lane) {
    return lane == Lane::Reports ? 'r' : 'c';
}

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
            if (file.empty() || fs::path(file).filename() != fs::path(file) ||
                !fs::is_regular_file(fs::symlink_status(folder / file, ec)))
                return std::nullopt;
        }
        return std::make_pair(clip, clip ? file : std::string());
    } catch (...) {
        return std::nullopt;
    }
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

Outbox::Outbox(fs::path dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {
    work_dir_ = dir_.parent_path();
    if (work_dir_.empty()) work_dir_ = ".";
    scan();
}

void Outbox::scan() {
    make_private_dir(dir_);
    std::vector<fs::path> torn;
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
                if (entry.clip) entry.clip_file = doc.at("file").get<std::string>();
                // Entries written before holds existed have none: due at once.
                entry.due = restored_due(doc, name);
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
    for (const fs::path& path : torn) {
        // A clip caught in a torn entry is the only copy of that recording:
        // it goes back to the working directory, as an unsent clip would.
        std::error_code it_ec;
        bool kept_clip = false;
        for (const auto& file : fs::directory_iterator(path, it_ec)) {
            const std::string file_name = path_text(file.path().filename());
            if (file_name.rfind("rec_", 0) != 0) continue;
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
        fs::remove_all(path, rm_ec);
        print("送信箱の書きかけのエントリ(" + path_text(path.filename()) + ")を削除しました。");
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

std::string Outbox::next_name(Lane lane) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        sequence = next_sequence_++;
    }
    std::string digits = std::to_string(sequence);
    if (digits.size() < SEQUENCE_DIGITS) digits.insert(0, SEQUENCE_DIGITS - digits.size(), '0');
    return std::string(1, lane_letter(lane)) + "-" + digits;
}

bool Outbox::commit_entry(Lane lane, const fs::path& temp, Entry entry) {
    sync_dir(temp);
    try {
        rename_retrying(temp, dir_ / entry.name);
    } catch (const std::exception& e) {
        // The entry is whole under its temporary name: the next start commits
        // it. Posting it now as well would post it twice.
        print("警告: 送信箱のエントリ(" + entry.name + ")を確定できませんでした: " + single_line(e.what()) +
              "。次回の起動時に送信します。");
        return false;
    }
    sync_dir(dir_);
    {
        std::lock_guard lock(mutex_);
        LaneState& ls = lane_state(lane);
        // Names grow with the sequence: keep the lane in name order even when
        // two threads commit out of turn.
        auto at = std::find_if(ls.queue.begin(), ls.queue.end(), [&](const Entry& e) { return e.name > entry.name; });
        total_bytes_ += entry.bytes;
        ls.queue.insert(at, std::move(entry));
        ls.counts.queued += 1;
        ls.wake = true;
        enforce_size_bound();
    }
    changed_.notify_all();
    return true;
}

bool Outbox::enqueue_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg,
                             bool late_line) {
    return write_message(lane, content, jpeg, late_line, std::nullopt);
}

bool Outbox::enqueue_held_message(const std::string& content, const std::optional<std::string>& jpeg,
                                  double hold_seconds) {
    return write_message(Lane::Reports, content, jpeg, true, std::max(0.0, hold_seconds));
}

bool Outbox::write_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg,
                           bool late_line, std::optional<double> hold_seconds) {
    Entry entry;
    // Never 0 for a held entry, even with no hold: 0 means not held.
    if (hold_seconds) entry.due = std::max(clock().monotonic() + *hold_seconds, 1e-9);
    entry.name = next_name(lane);
    const fs::path temp = dir_ / (TEMP_PREFIX + entry.name);
    try {
        make_private_dir(dir_);
        make_private_dir(temp);
        json doc = {{"kind", "message"}, {"content", content}, {"made_at", clock().now()}, {"late_line", late_line}};
        if (hold_seconds) {
            doc["held"] = true;
            doc["not_before"] = clock().now() + *hold_seconds;
            doc["hold"] = *hold_seconds;
        }
        if (jpeg) {
            write_private_file(temp / SNAPSHOT_FILE, *jpeg);
            doc["file"] = SNAPSHOT_FILE;
        }
        const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
        write_private_file(temp / ENTRY_FILE, text);
        entry.bytes = text.size() + (jpeg ? jpeg->size() : 0);
        commit_entry(lane, temp, std::move(entry));
        return true;
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove_all(temp, ec);
        print("エラー: 投稿を送信箱に保存できませんでした。直接送信します: " + single_line(e.what()));
        return false;
    }
}

bool Outbox::enqueue_clip(const std::string& path, int chunk_number) {
    Entry entry;
    entry.name = next_name(Lane::Clips);
    entry.clip = true;
    entry.clip_file = path_text(fs::path(path).filename());
    const fs::path temp = dir_ / (TEMP_PREFIX + entry.name);
    const fs::path inside = temp / entry.clip_file;
    bool moved = false;
    try {
        make_private_dir(dir_);
        make_private_dir(temp);
        const json doc = {
            {"kind", "clip"}, {"file", entry.clip_file}, {"chunk", chunk_number}, {"made_at", clock().now()}};
        const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
        write_private_file(temp / ENTRY_FILE, text);
        // The writer closed the clip without a sync: its bytes reach the disk
        // before the rename that commits the entry, so a power cut never
        // leaves a committed entry with a short clip.
        sync_private_file(path);
        rename_retrying(path, inside);
        moved = true;
        entry.bytes = text.size() + fs::file_size(inside);
        commit_entry(Lane::Clips, temp, std::move(entry));
        return true;
    } catch (const std::exception& e) {
        std::error_code ec;
        if (moved) fs::rename(inside, path, ec);
        fs::remove_all(temp, ec);
        print("エラー: 録画クリップを送信箱に入れられませんでした: " + single_line(e.what()));
        print("送信できなかったため、ローカルファイル(" + path + ")を残しました。");
        return false;
    }
}

void Outbox::enforce_size_bound() {
    LaneState& clips = lane_state(Lane::Clips);
    while (total_bytes_ > max_bytes_) {
        auto victim = std::find_if(clips.queue.begin(), clips.queue.end(),
                                   [&](const Entry& e) { return e.clip && e.name != clips.in_flight; });
        if (victim == clips.queue.end()) return;  // reports are never deleted for room
        std::error_code ec;
        fs::remove_all(dir_ / victim->name, ec);
        print("送信箱が上限(" + std::to_string(max_bytes_ >> 20) + "MiB)を超えたため、未送信の最も古い録画クリップ(" +
              victim->clip_file + ")を削除しました。");
        total_bytes_ -= std::min(total_bytes_, victim->bytes);
        clips.queue.erase(victim);
        clips.counts.deleted_for_room += 1;
    }
}

Outbox::Counts Outbox::counts(Lane lane) const {
    std::lock_guard lock(mutex_);
    return lane_state(lane).counts;
}

size_t Outbox::pending(Lane lane) const {
    std::lock_guard lock(mutex_);
    return lane_state(lane).queue.size();
}

std::uint64_t Outbox::stored_bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
}

bool Outbox::wait_until_empty(double timeout_seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                             [&] { return lanes_[0].queue.empty() && lanes_[1].queue.empty(); });
}

}  // namespace kw
