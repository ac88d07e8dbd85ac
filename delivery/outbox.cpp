#include "delivery/outbox.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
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

bool names_own_file(const fs::path& folder, const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Separators of both systems, a drive ("C:x"), a stream ("x:y") and a NUL.
    if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
    const fs::path path(name);
    if (path.is_absolute() || path.has_root_path() || path.filename() != path) return false;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder / path, ec);
    if (status.type() == fs::file_type::not_found) return true;
    if (ec || status.type() != fs::file_type::regular) return false;
    const auto links = fs::hard_link_count(folder / path, ec);
    return !ec && links == 1;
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

char lane_letter(Lane lane) {
    return lane == Lane::Reports ? 'r' : 'c';
}

}  // namespace

Outbox::Outbox(fs::path dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {
    work_dir_ = dir_.parent_path();
    if (work_dir_.empty()) work_dir_ = ".";
    scan();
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
                             bool late_line, int flags) {
    return write_message(lane, content, jpeg, late_line, flags, std::nullopt);
}

bool Outbox::enqueue_notice(Lane lane, const std::string& content, const std::optional<std::string>& jpeg,
                            int flags) {
    return write_message(lane, content, jpeg, false, flags, std::nullopt, true);
}

bool Outbox::enqueue_held_message(const std::string& content, const std::optional<std::string>& jpeg,
                                  double hold_seconds) {
    return write_message(Lane::Reports, content, jpeg, true, 0, std::max(0.0, hold_seconds));
}

bool Outbox::write_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg,
                           bool late_line, int flags, std::optional<double> hold_seconds, bool notice) {
    Entry entry;
    // Never 0 for a held entry, even with no hold: 0 means not held.
    if (hold_seconds) entry.due = std::max(clock().monotonic() + *hold_seconds, 1e-9);
    entry.made = clock().monotonic();
    entry.name = next_name(lane);
    const fs::path temp = dir_ / (TEMP_PREFIX + entry.name);
    json doc = {{"kind", "message"}, {"content", content}, {"made_at", clock().now()}, {"late_line", late_line}};
    if (hold_seconds) {
        doc["held"] = true;
        doc["not_before"] = clock().now() + *hold_seconds;
        doc["hold"] = *hold_seconds;
    }
    if (notice) doc["notice"] = true;
    if (flags != 0) doc["flags"] = flags;
    try {
        make_private_dir(dir_);
        make_private_dir(temp);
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
        doc.erase("file");
        auto memory = std::make_shared<Entry::InMemory>();
        memory->entry_text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
        memory->jpeg = jpeg;
        entry.memory = std::move(memory);
        if (keep_in_memory(lane, std::move(entry))) {
            print(
                "エラー: "
                "通知を送信箱に保存できませんでした。送信できるまでメモリ上に保持します(終了すると失われます): " +
                single_line(e.what()));
            return true;
        }
        print("エラー: 投稿を送信箱に保存できませんでした。直接送信します: " + single_line(e.what()));
        return false;
    }
}

bool Outbox::keep_in_memory(Lane lane, Entry entry) {
    {
        std::lock_guard lock(mutex_);
        size_t held = 0;
        for (const LaneState& ls : lanes_) {
            held += static_cast<size_t>(
                std::count_if(ls.queue.begin(), ls.queue.end(), [](const Entry& e) { return e.memory != nullptr; }));
        }
        if (held >= MAX_IN_MEMORY) return false;
        LaneState& ls = lane_state(lane);
        auto at = std::find_if(ls.queue.begin(), ls.queue.end(), [&](const Entry& e) { return e.name > entry.name; });
        ls.queue.insert(at, std::move(entry));
        ls.counts.queued += 1;
        ls.wake = true;
    }
    changed_.notify_all();
    return true;
}

bool Outbox::enqueue_clip(const std::string& path, int chunk_number) {
    Entry entry;
    entry.name = next_name(Lane::Clips);
    entry.made = clock().monotonic();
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
