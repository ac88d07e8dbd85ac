#include "delivery/outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/resources.h"
#include "delivery/private_files.h"
#include "discord/http_post.h"
#include "discord/webhook.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr const char* ENTRY_FILE = "entry.json";
constexpr const char* SNAPSHOT_FILE = "snapshot.jpg";
constexpr const char* TEMP_PREFIX = ".tmp-";
constexpr size_t SEQUENCE_DIGITS = 12;

std::atomic<Outbox*> g_outbox{nullptr};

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

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("ファイルを開けません: " + path_text(path.filename()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("ファイルを読み込めません: " + path_text(path.filename()));
    return bytes;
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

// A name in `folder` for `file_name` that no file has yet: the name itself,
// else "stem_2.ext", "stem_3.ext", ...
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

std::string seconds_text(double seconds) {
    char buf[32];
    if (std::fabs(seconds - std::round(seconds)) < 1e-9) {
        std::snprintf(buf, sizeof buf, "%.0f", seconds);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", seconds);
    }
    return buf;
}

double backoff_after(int failures) {
    double wait = Outbox::FIRST_BACKOFF_SEC;
    for (int i = 1; i < failures && wait < Outbox::MAX_BACKOFF_SEC; ++i) wait *= 2.0;
    return std::min(wait, Outbox::MAX_BACKOFF_SEC);
}

// A number of seconds as a server writes it: digits with an optional fraction.
std::optional<double> parse_seconds(const std::string& text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    bool digit = false;
    bool dot = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Judging an answer.

std::optional<double> server_retry_wait(const std::string& retry_after_header, const std::string& body) {
    std::optional<double> wait = parse_seconds(retry_after_header);
    try {
        const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (doc.is_object()) {
            const auto it = doc.find("retry_after");
            if (it != doc.end() && it->is_number()) {
                const double value = it->get<double>();
                if (std::isfinite(value) && value >= 0.0) wait = std::max(wait.value_or(0.0), value);
            }
        }
    } catch (...) {
        // An answer that is not JSON says nothing about waiting.
    }
    if (wait) wait = std::min(*wait, Outbox::MAX_SERVER_WAIT_SEC);
    return wait;
}

DeliveryVerdict judge_outcome(const PostOutcome& outcome) {
    using Kind = DeliveryVerdict::Kind;
    if (outcome.status == 0) {
        // No answer: the network comes back; a refused certificate and a URL
        // that cannot be used (malformed, another scheme) do not.
        if (outcome.transport == TransportFailure::Certificate || outcome.transport == TransportFailure::BadUrl) {
            return {Kind::GiveUp, std::nullopt};
        }
        return {Kind::Retry, std::nullopt};
    }
    const long s = outcome.status;
    if (outcome.ok && s >= 200 && s <= 299) return {Kind::Delivered, std::nullopt};
    if (s == 429) return {Kind::Retry, server_retry_wait(outcome.retry_after_header, outcome.body)};
    if (s == 408 || (s >= 500 && s <= 599)) return {Kind::Retry, std::nullopt};
    return {Kind::GiveUp, std::nullopt};
}

std::string late_line_for(double made_at) {
    return "検知時刻: " + format_local_time(made_at, "%Y-%m-%d %H:%M:%S") + "(再送)";
}

// ---------------------------------------------------------------------------
// The outbox on disk.

Outbox::Outbox(fs::path dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {
    work_dir_ = dir_.parent_path();
    if (work_dir_.empty()) work_dir_ = ".";
    scan();
}

void Outbox::scan() {
    make_private_dir(dir_);
    std::vector<fs::path> torn;
    std::vector<std::pair<Lane, Entry>> found;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(dir_, ec)) {
        const std::string name = path_text(item.path().filename());
        Lane lane{};
        std::uint64_t sequence = 0;
        std::error_code kind_ec;
        if (!item.is_directory(kind_ec) || !parse_entry_name(name, lane, sequence)) {
            torn.push_back(item.path());
            continue;
        }
        try {
            const json doc = json::parse(read_whole_file(item.path() / ENTRY_FILE));
            Entry entry;
            entry.name = name;
            entry.clip = doc.at("kind").get<std::string>() == "clip";
            if (entry.clip) entry.clip_file = doc.at("file").get<std::string>();
            entry.bytes = folder_bytes(item.path());
            next_sequence_ = std::max(next_sequence_, sequence + 1);
            found.emplace_back(lane, std::move(entry));
        } catch (...) {
            torn.push_back(item.path());
        }
    }
    for (const fs::path& path : torn) {
        // A clip caught in a torn entry is the only copy of that recording:
        // it goes back to the working directory, as an unsent clip would.
        std::error_code it_ec;
        if (fs::is_directory(path, it_ec)) {
            for (const auto& file : fs::directory_iterator(path, it_ec)) {
                const std::string file_name = path_text(file.path().filename());
                if (file_name.rfind("rec_", 0) != 0) continue;
                std::error_code move_ec;
                const fs::path target = free_name_in(work_dir_, file_name);
                fs::rename(file.path(), target, move_ec);
                if (!move_ec)
                    print("送信できなかったため、ローカルファイル(" + path_text(target.filename()) + ")を残しました。");
            }
        }
        std::error_code rm_ec;
        fs::remove_all(path, rm_ec);
        print("送信箱の書きかけのエントリ(" + path_text(path.filename()) + ")を削除しました。");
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
    fs::rename(temp, dir_ / entry.name);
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
    Entry entry;
    entry.name = next_name(lane);
    const fs::path temp = dir_ / (TEMP_PREFIX + entry.name.substr(2));
    try {
        make_private_dir(dir_);
        make_private_dir(temp);
        json doc = {{"kind", "message"}, {"content", content}, {"made_at", clock().now()}, {"late_line", late_line}};
        if (jpeg) {
            write_private_file(temp / SNAPSHOT_FILE, *jpeg);
            doc["file"] = SNAPSHOT_FILE;
        }
        const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
        write_private_file(temp / ENTRY_FILE, text);
        entry.bytes = text.size() + (jpeg ? jpeg->size() : 0);
        return commit_entry(lane, temp, std::move(entry));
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
    const fs::path temp = dir_ / (TEMP_PREFIX + entry.name.substr(2));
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
        fs::rename(path, inside);
        moved = true;
        entry.bytes = text.size() + fs::file_size(inside);
        return commit_entry(Lane::Clips, temp, std::move(entry));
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

// ---------------------------------------------------------------------------
// Sending.

Outbox::SendResult Outbox::send(Lane lane, const Entry& entry, const std::string& url,
                                std::optional<double>& server_wait) {
    const fs::path folder = dir_ / entry.name;
    json doc;
    try {
        doc = json::parse(read_whole_file(folder / ENTRY_FILE));
    } catch (const std::exception& e) {
        print("エラー: 送信箱のエントリ(" + entry.name + ")を読み込めないため削除します: " + single_line(e.what()));
        return SendResult::Broken;
    }
    const WebhookTimeouts timeouts = webhook_timeouts();
    PostOutcome outcome;
    const bool clip = entry.clip;
    try {
        if (clip) {
            const std::string file_name = doc.at("file").get<std::string>();
            const int chunk = doc.at("chunk").get<int>();
            const bool is_mp4 = file_name.size() >= 4 && file_name.compare(file_name.size() - 4, 4, ".mp4") == 0;
            FilePart file{file_name, is_mp4 ? "video/mp4" : "video/x-msvideo", {}};
            try {
                file.bytes = read_whole_file(folder / file_name);
            } catch (const std::exception& e) {
                print("録画クリップの送信に失敗しました: " + single_line(e.what()));
                return SendResult::Broken;
            }
            const auto whole = clip_whole_bound(timeouts, file.bytes.size());
            outcome = http_post(url, "**録画クリップ #" + std::to_string(chunk) + "**", std::move(file), timeouts.clip,
                                whole, true);
        } else {
            std::string content = doc.at("content").get<std::string>();
            const double made_at = doc.at("made_at").get<double>();
            if (doc.value("late_line", false) && clock().now() - made_at > LATE_AFTER_SEC) {
                content += "\n" + late_line_for(made_at);
            }
            std::optional<FilePart> file;
            if (doc.contains("file")) {
                std::error_code ec;
                const fs::path image = folder / doc.at("file").get<std::string>();
                if (fs::exists(image, ec)) file = FilePart{SNAPSHOT_FILE, "image/jpeg", read_whole_file(image)};
            }
            outcome = http_post(url, content, file, timeouts.message, timeouts.message_whole, true);
        }
    } catch (const std::exception& e) {
        print("エラー: 送信箱のエントリ(" + entry.name + ")が壊れているため削除します: " + single_line(e.what()));
        return SendResult::Broken;
    }

    const DeliveryVerdict verdict = judge_outcome(outcome);
    std::string error = outcome.error;
    if (error.empty()) error = "HTTPステータス " + std::to_string(outcome.status) + " (成功ではありません)";
    const std::string failure_head = clip ? "録画クリップの送信に失敗しました: " : "Discord通知エラー: ";
    switch (verdict.kind) {
        case DeliveryVerdict::Kind::Delivered:
            if (clip) {
                print("録画クリップ(" + entry.clip_file + ")をDiscordに送信しました。");
            } else {
                print("Discordへの通知成功: " + std::to_string(outcome.status));
            }
            return SendResult::Delivered;
        case DeliveryVerdict::Kind::Retry:
            server_wait = verdict.server_wait;
            // The wait is printed by the caller, which knows it.
            print(failure_head + error);
            return SendResult::Retry;
        case DeliveryVerdict::Kind::GiveUp:
            print(failure_head + error + "。この投稿は再送しません。");
            return SendResult::GiveUp;
    }
    (void)lane;
    return SendResult::GiveUp;
}

void Outbox::finish(Lane, const Entry& entry, SendResult result) {
    const fs::path folder = dir_ / entry.name;
    std::error_code ec;
    if (entry.clip) {
        const fs::path file = folder / entry.clip_file;
        if (result == SendResult::Delivered) {
            if (fs::remove(file, ec)) print("ローカルファイル(" + entry.clip_file + ")を削除しました。");
        } else if (fs::exists(file, ec)) {
            // Refused for good: the clip is the only copy of the recording.
            const fs::path target = free_name_in(work_dir_, entry.clip_file);
            fs::rename(file, target, ec);
            if (ec) {
                print("エラー: 送信できなかった録画クリップ(" + entry.clip_file +
                      ")を送信箱から取り出せませんでした: " + ec.message());
                return;  // the entry folder stays with the file in it
            }
            print("送信できなかったため、ローカルファイル(" + path_text(target.filename()) + ")を残しました。");
        }
    }
    fs::remove_all(folder, ec);
    if (ec) print("エラー: 送信箱のエントリ(" + entry.name + ")を削除できませんでした: " + ec.message());
    sync_dir(dir_);
}

double Outbox::pump(Lane lane) {
    for (;;) {
        Entry entry;
        std::string url;
        {
            std::lock_guard lock(mutex_);
            LaneState& ls = lane_state(lane);
            if (ls.queue.empty()) return INF;
            const double now = clock().monotonic();
            if (now < ls.next_attempt) return ls.next_attempt;
            url = DISCORD_WEBHOOK_URL.get();
            if (!webhook_url_is_usable(url)) {
                if (!ls.url_wait_said) {
                    print("Discord Webhook URLが未設定のため、未送信の投稿(" + std::to_string(ls.queue.size()) +
                          "件)は送信箱で待機します。");
                    ls.url_wait_said = true;
                }
                return now + URL_RECHECK_SEC;
            }
            ls.url_wait_said = false;
            entry = ls.queue.front();
            ls.in_flight = entry.name;
        }
        std::optional<double> server_wait;
        SendResult result = SendResult::Retry;
        try {
            result = send(lane, entry, url, server_wait);
            if (result != SendResult::Retry) finish(lane, entry, result);
        } catch (const std::exception& e) {
            print("エラー: 送信中に予期せぬエラーが発生しました: " + single_line(e.what()));
            result = SendResult::Retry;
        }
        {
            std::lock_guard lock(mutex_);
            LaneState& ls = lane_state(lane);
            ls.in_flight.clear();
            if (result == SendResult::Retry) {
                ls.failures += 1;
                // A server that asks for no wait at all is still given a
                // second: each 429 counts against the webhook.
                const double wait =
                    server_wait ? std::max(*server_wait, MIN_SERVER_WAIT_SEC) : backoff_after(ls.failures);
                ls.next_attempt = clock().monotonic() + wait;
                print(seconds_text(wait) + "秒後に再送します(未送信 " + std::to_string(ls.queue.size()) + "件)。");
                return ls.next_attempt;
            }
            // Delivered or given up: it leaves the queue, and this run never
            // sends it again even if its folder could not be removed.
            ls.failures = 0;
            ls.next_attempt = 0.0;
            if (result == SendResult::Delivered) {
                ls.counts.delivered += 1;
            } else {
                ls.counts.given_up += 1;
            }
            auto it =
                std::find_if(ls.queue.begin(), ls.queue.end(), [&](const Entry& e) { return e.name == entry.name; });
            if (it != ls.queue.end()) {
                total_bytes_ -= std::min(total_bytes_, it->bytes);
                ls.queue.erase(it);
            }
        }
        changed_.notify_all();
    }
}

void Outbox::run_sender(Lane lane) {
    lower_current_thread_priority();
    for (;;) {
        // Should pump fail outright, the lane is looked at again shortly
        // rather than left until the next post is queued.
        double due = clock().monotonic() + URL_RECHECK_SEC;
        report_failures("送信スレッドで例外が発生しました", [&] { due = pump(lane); });
        std::unique_lock lock(mutex_);
        LaneState& ls = lane_state(lane);
        const auto woken = [&] { return ls.wake; };
        if (!ls.wake) {
            if (std::isinf(due)) {
                changed_.wait(lock, woken);
            } else {
                const double seconds = std::min(due - clock().monotonic(), MAX_SERVER_WAIT_SEC);
                if (seconds > 0) changed_.wait_for(lock, std::chrono::duration<double>(seconds), woken);
            }
        }
        ls.wake = false;
    }
}

void Outbox::start_senders() {
    for (Lane lane : {Lane::Reports, Lane::Clips}) {
        {
            std::lock_guard lock(mutex_);
            if (lane_state(lane).sender_started) continue;
            lane_state(lane).sender_started = true;
        }
        std::thread([this, lane] { run_sender(lane); }).detach();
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

// ---------------------------------------------------------------------------
// The process's outbox and what callers hand in.

Outbox* installed_outbox() {
    return g_outbox.load();
}
void install_outbox(Outbox* outbox) {
    g_outbox.store(outbox);
}

bool delivery_configured() {
    return webhook_url_is_usable(DISCORD_WEBHOOK_URL.get());
}

std::optional<std::string> encode_snapshot(const cv::Mat& frame) {
    if (frame.empty()) return std::nullopt;
    try {
        std::vector<uchar> bytes;
        if (!cv::imencode(".jpg", frame, bytes)) return std::nullopt;
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        print("Discord通知エラー: " + single_line(e.what()));
        return std::nullopt;
    }
}

namespace {

// Without a working outbox (a folder that cannot be written, a full disk), a
// message is posted at once, on the caller's thread, as it was before there
// was an outbox: one attempt rather than none.
void post_now(const std::string& content, const std::optional<std::string>& jpeg) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    std::optional<FilePart> file;
    if (jpeg) file = FilePart{SNAPSHOT_FILE, "image/jpeg", *jpeg};
    const WebhookTimeouts timeouts = webhook_timeouts();
    const PostOutcome outcome = http_post(url, content, file, timeouts.message, timeouts.message_whole, true);
    if (judge_outcome(outcome).kind == DeliveryVerdict::Kind::Delivered) {
        print("Discordへの通知成功: " + std::to_string(outcome.status));
    } else {
        print("Discord通知エラー: " +
              (outcome.error.empty() ? "HTTPステータス " + std::to_string(outcome.status) : outcome.error));
    }
}

// `ui`: the caller is the UI thread, which must never wait for the network:
// the post at once runs on a thread of its own.
void queue_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, bool late,
                   bool ui = false) {
    if (!delivery_configured()) return;
    Outbox* box = installed_outbox();
    if (box && box->enqueue_message(lane, content, jpeg, late)) return;
    if (!box) print("エラー: 送信箱が使えないため、保存せずに直接送信します。");
    if (!ui) {
        post_now(content, jpeg);
        return;
    }
    std::thread([content, jpeg] {
        lower_current_thread_priority();
        report_failures("送信スレッドで例外が発生しました", [&] { post_now(content, jpeg); });
    }).detach();
}

}  // namespace

void queue_report_message(const std::string& content, const std::optional<std::string>& jpeg) {
    queue_message(Lane::Reports, content, jpeg, true);
}

void queue_notification(const std::string& title, const std::string& message, const cv::Mat& frame) {
    if (!delivery_configured()) return;
    queue_report_message("**" + title + "**\n" + message, encode_snapshot(frame));
}

void queue_clip_lane_message(const std::string& content) {
    queue_message(Lane::Clips, content, std::nullopt, false);
}

void queue_notification_from_ui(const std::string& title, const std::string& message) {
    queue_message(Lane::Reports, "**" + title + "**\n" + message, std::nullopt, true, /*ui=*/true);
}

void queue_clip_lane_message_from_ui(const std::string& content) {
    queue_message(Lane::Clips, content, std::nullopt, false, /*ui=*/true);
}

void queue_clip(const std::string& path, int chunk_number) {
    if (!delivery_configured()) {
        print("Discord Webhook URLが未設定のため、動画を送信できません。");
        print("送信できなかったため、ローカルファイル(" + path + ")を残しました。");
        return;
    }
    Outbox* box = installed_outbox();
    if (!box) {
        print("エラー: 送信箱が使えないため、録画クリップを送信できません。");
        print("送信できなかったため、ローカルファイル(" + path + ")を残しました。");
        return;
    }
    box->enqueue_clip(path, chunk_number);
}

}  // namespace kw
