// The outbox's senders: one thread per lane posts its entries in order and
// acts on the verdict on each answer.
#include "delivery/outbox.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/resources.h"
#include "delivery/answer_verdict.h"
#include "delivery/outbox_entry_files.h"
#include "core/private_file.h"
#include "discord/http_post.h"
#include "discord/webhook.h"
#include "discord/webhook_pacing.h"
#include "discord/webhook_refusal.h"
#include "discord/webhook_url.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace outbox_files;

constexpr double INF = std::numeric_limits<double>::infinity();

// A wait for the webhook's bucket this long or longer is said in the log;
// the usual ones (a second or two between bursts) are not.
constexpr double PACING_LINE_AFTER_SEC = 10.0;

// The slot of the webhook's bucket that one post holds while it is under way.
class PostSlot {
public:
    explicit PostSlot(std::string key) : key_(std::move(key)) {}
    ~PostSlot() { release_post_slot(key_); }
    PostSlot(const PostSlot&) = delete;
    PostSlot& operator=(const PostSlot&) = delete;

private:
    std::string key_;
};

std::string seconds_text(double seconds) {
    char buf[32];
    if (std::fabs(seconds - std::round(seconds)) < 1e-9) {
        std::snprintf(buf, sizeof buf, "%.0f", seconds);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", seconds);
    }
    return buf;
}

}  // namespace

std::string detection_time_line_for(double made_at) {
    return "検知時刻: " + format_local_time(made_at, "%Y-%m-%d %H:%M:%S");
}

std::string late_line_for(double made_at) { return detection_time_line_for(made_at) + "(再送)"; }

std::string notice_late_line_for(double made_at) {
    return "発生時刻: " + format_local_time(made_at, "%Y-%m-%d %H:%M:%S") + "(再送)";
}

Outbox::SendResult Outbox::send(Lane lane, const Entry& entry, const std::string& url,
                                std::optional<double>& server_wait) {
    const fs::path folder = dir_ / entry.name;
    json doc;
    try {
        doc = json::parse(entry.memory ? entry.memory->entry_text : read_whole_file(folder / ENTRY_FILE));
    } catch (const std::exception& e) {
        print("エラー: 送信箱のエントリ(" + entry.name + ")を読み込めないため削除します: " + single_line(e.what()));
        return SendResult::Broken;
    }
    const bool clip = entry.clip;
    // entry.json is read again here: it may have changed since the start.
    if (clip || doc.contains("file")) {
        const json* file = doc.contains("file") ? &doc.at("file") : nullptr;
        if (!file || !file->is_string() || !names_own_file(folder, file->get<std::string>()) ||
            (clip && file->get<std::string>() != entry.clip_file)) {
            print("エラー: 送信箱のエントリ(" + entry.name + ")が壊れているため削除します: " + BAD_FILE_NAME);
            return SendResult::Broken;
        }
    }
    const WebhookTimeouts timeouts = webhook_timeouts();
    PostOutcome outcome;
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
            // A held report is late by design: its line tells when it was
            // seen, and says "resent" only when it is late past its hold.
            const bool held = doc.value("held", false);
            const bool late = held ? clock().monotonic() - entry.due > LATE_AFTER_SEC
                                   : clock().now() - made_at > LATE_AFTER_SEC;
            if (doc.value("notice", false)) {
                // A notice tells of the watch, not of something seen.
                if (late) content += "\n" + notice_late_line_for(made_at);
            } else if (doc.value("late_line", false) && late) {
                content += "\n" + late_line_for(made_at);
            } else if (held) {
                content += "\n" + detection_time_line_for(made_at);
            }
            std::optional<FilePart> file;
            if (entry.memory) {
                if (entry.memory->jpeg) file = FilePart{SNAPSHOT_FILE, "image/jpeg", *entry.memory->jpeg};
            } else if (doc.contains("file")) {
                std::error_code ec;
                const fs::path image = folder / doc.at("file").get<std::string>();
                if (fs::exists(image, ec)) file = FilePart{SNAPSHOT_FILE, "image/jpeg", read_whole_file(image)};
            }
            outcome = http_post(url, content, file, timeouts.message, timeouts.message_whole, true,
                                doc.value("flags", 0));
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
            if (verdict.server_wait && verdict.server_asked && *verdict.server_asked > *verdict.server_wait) {
                print("警告: サーバーが指定した待ち時間(" + seconds_text(*verdict.server_asked) + "秒)は長すぎるため、" +
                      seconds_text(*verdict.server_wait) + "秒に切り詰めます。");
            }
            if (server_wait) {
                // A refusal holds back both lanes: they post to the same webhook.
                hold_webhook(pacing_key(webhook_post_url(url)),
                             clock().monotonic() + std::max(*server_wait, MIN_SERVER_WAIT_SEC));
            }
            return SendResult::Retry;
        case DeliveryVerdict::Kind::GiveUp:
            print(failure_head + error + "。この投稿は再送しません。");
            if (verdict.refusal != WebhookRefusal::None) tell_refusal(url, verdict.refusal);
            return SendResult::GiveUp;
        case DeliveryVerdict::Kind::Refused:
            print(failure_head + error);
            print("Discordがこのウェブフックを受け付けないため、Webhook URLが変更されるまで送信を止めます"
                  "(未送信の通知は送信箱で待機します)。");
            tell_refusal(url, verdict.refusal);
            return SendResult::Refused;
    }
    (void)lane;
    return SendResult::GiveUp;
}

std::deque<Outbox::Entry>::iterator Outbox::next_due(Lane lane, std::deque<Entry>& queue, double now) {
    const auto is_due = [&](const Entry& e) { return e.due <= now; };
    const auto oldest = std::find_if(queue.begin(), queue.end(), is_due);
    if (lane != Lane::Reports || oldest == queue.end() || now - oldest->made <= FRESH_FOR_SEC) return oldest;
    // The oldest has waited past FRESH_FOR_SEC: a report made since goes first.
    const auto fresh =
        std::find_if(oldest, queue.end(), [&](const Entry& e) { return is_due(e) && now - e.made <= FRESH_FOR_SEC; });
    return fresh != queue.end() ? fresh : oldest;
}

void Outbox::finish(Lane, const Entry& entry, SendResult result) {
    if (entry.memory) return;  // nothing on disk
    const fs::path folder = dir_ / entry.name;
    std::error_code ec;
    if (entry.clip) {
        const fs::path file = folder / entry.clip_file;
        if (result == SendResult::Delivered) {
            if (fs::remove(file, ec)) print("ローカルファイル(" + entry.clip_file + ")を削除しました。");
        } else if (fs::exists(file, ec) && names_own_file(folder, entry.clip_file)) {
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

void Outbox::tell_refusal(const std::string& url, WebhookRefusal refusal) {
    if (!claim_refusal_notice(url)) return;
    if (refusal_notices_.fetch_add(1) >= MAX_REFUSAL_NOTICES) return;
    std::string text = refusal_explanation(refusal);
    if (refusal_stops_posts(refusal)) text += "未送信の通知は、新しいURLを適用するまで送信箱で待機します。";
    print("デスクトップに通知します: " + refusal_notice_title() + ": " + text);
    tray().show_message(refusal_notice_title(), text);
}

std::optional<double> Outbox::hold_for_refusal(Lane lane) {
    std::unique_lock lock(mutex_);
    LaneState& ls = lane_state(lane);
    const std::string url = DISCORD_WEBHOOK_URL.get();
    if (ls.queue.empty() || !webhook_url_is_usable(url) || !stopping_refusal_for(url)) {
        ls.stop_said = false;
        return std::nullopt;
    }
    // Messages wait for a new URL. Clips would make the outbox grow by one
    // every 30 s: they go back to the working directory, unposted.
    for (;;) {
        const auto clip = std::find_if(ls.queue.begin(), ls.queue.end(), [](const Entry& e) { return e.clip; });
        if (clip == ls.queue.end()) break;
        const Entry entry = *clip;
        ls.in_flight = entry.name;
        lock.unlock();
        print("Discordがウェブフックを受け付けないため、録画クリップ(" + entry.clip_file + ")を送信しません。");
        finish(lane, entry, SendResult::GiveUp);
        lock.lock();
        ls.in_flight.clear();
        ls.counts.given_up += 1;
        const auto it =
            std::find_if(ls.queue.begin(), ls.queue.end(), [&](const Entry& e) { return e.name == entry.name; });
        if (it != ls.queue.end()) {
            total_bytes_ -= std::min(total_bytes_, it->bytes);
            ls.queue.erase(it);
        }
        changed_.notify_all();
    }
    if (ls.queue.empty()) return INF;
    if (!ls.stop_said) {
        print("Discordがウェブフックを受け付けないため、未送信の投稿(" + std::to_string(ls.queue.size()) +
              "件)は送信箱で待機します。");
        ls.stop_said = true;
    }
    return clock().monotonic() + URL_RECHECK_SEC;
}

double Outbox::pump(Lane lane) {
    for (;;) {
        if (const std::optional<double> stopped = hold_for_refusal(lane)) return *stopped;
        Entry entry;
        std::string url;
        std::optional<PostSlot> slot;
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
            // The entry to send next; held reports wait for their time while
            // the others go past them.
            const auto due = next_due(lane, ls.queue, now);
            if (due == ls.queue.end()) {
                double first = INF;
                for (const Entry& e : ls.queue) first = std::min(first, e.due);
                return first;
            }
            // Both lanes draw on the webhook's bucket: once it is empty, the
            // next post waits for its reset instead of meeting a 429.
            const std::string key = pacing_key(webhook_post_url(url));
            if (const std::optional<double> until = take_post_slot(key, now)) {
                if (*until - now >= PACING_LINE_AFTER_SEC) {
                    print("Discordの送信数の上限に達したため、" + seconds_text(*until - now) + "秒後に送信します(未送信 " +
                          std::to_string(ls.queue.size()) + "件)。");
                }
                ls.next_attempt = *until;
                return ls.next_attempt;
            }
            slot.emplace(key);
            entry = *due;
            ls.in_flight = entry.name;
        }
        std::optional<double> server_wait;
        SendResult result = SendResult::Retry;
        try {
            result = send(lane, entry, url, server_wait);
            // A clip that met the refusal goes back too; a message waits.
            if (result == SendResult::Refused && entry.clip) result = SendResult::GiveUp;
            if (result != SendResult::Retry && result != SendResult::Refused) finish(lane, entry, result);
        } catch (const std::exception& e) {
            print("エラー: 送信中に予期せぬエラーが発生しました: " + single_line(e.what()));
            result = SendResult::Retry;
        }
        slot.reset();
        {
            std::lock_guard lock(mutex_);
            LaneState& ls = lane_state(lane);
            ls.in_flight.clear();
            if (result == SendResult::Refused) {
                // The stop holds the lane from here on; no backoff to count.
                ls.failures = 0;
                ls.next_attempt = 0.0;
                changed_.notify_all();
                continue;
            }
            if (result == SendResult::Retry) {
                ls.failures += 1;
                // A server that asks for no wait at all is still given a
                // second: each 429 counts against the webhook.
                const double wait =
                    server_wait ? std::max(*server_wait, MIN_SERVER_WAIT_SEC) : backoff_after(ls.failures);
                ls.next_attempt = clock().monotonic() + wait;
                print(seconds_text(wait) + "秒後に再送します(未送信 " + std::to_string(ls.queue.size()) + "件)。");
                changed_.notify_all();  // a wait for the lane may end here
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

bool Outbox::wait_until_sent(Lane lane, double timeout_seconds) const {
    const double deadline = clock().monotonic() + timeout_seconds;
    const LaneState& ls = lane_state(lane);
    const auto hopeless = [&] {
        if (!ls.in_flight.empty()) return false;
        const std::string url = DISCORD_WEBHOOK_URL.get();
        return ls.next_attempt > deadline || !webhook_url_is_usable(url) || stopping_refusal_for(url).has_value();
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                      [&] { return ls.queue.empty() || hopeless(); });
    return ls.queue.empty();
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

}  // namespace kw
