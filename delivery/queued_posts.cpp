#include "delivery/queued_posts.h"

#include <algorithm>
#include <atomic>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "delivery/answer_verdict.h"
#include "discord/http_post.h"
#include "discord/webhook.h"
#include "discord/webhook_refusal.h"

namespace kw {
namespace {

std::atomic<Outbox*> g_outbox{nullptr};

}  // namespace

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
void post_now(const std::string& content, const std::optional<std::string>& jpeg, int flags = 0) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    if (stopping_refusal_for(url)) {
        print("Discord通知エラー: Discordがこのウェブフックを受け付けないため、送信しません。");
        return;
    }
    std::optional<FilePart> file;
    if (jpeg) file = FilePart{"snapshot.jpg", "image/jpeg", *jpeg};
    const WebhookTimeouts timeouts = webhook_timeouts();
    const PostOutcome outcome = http_post(url, content, file, timeouts.message, timeouts.message_whole, true, flags);
    if (judge_outcome(outcome).kind == DeliveryVerdict::Kind::Delivered) {
        print("Discordへの通知成功: " + std::to_string(outcome.status));
    } else {
        print("Discord通知エラー: " +
              (outcome.error.empty() ? "HTTPステータス " + std::to_string(outcome.status) : outcome.error));
    }
}

// `ui`: the caller is the UI thread, which must never wait for the network:
// the post at once runs on a thread of its own.
// `notice`: about the watch itself (its late line names no detection time).
void queue_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, bool late,
                   int flags, bool ui = false, bool notice = false) {
    if (!delivery_configured()) return;
    Outbox* box = installed_outbox();
    if (box && (notice ? box->enqueue_notice(lane, content, jpeg, flags)
                       : box->enqueue_message(lane, content, jpeg, late, flags))) {
        return;
    }
    if (!box) print("エラー: 送信箱が使えないため、保存せずに直接送信します。");
    if (!ui) {
        post_now(content, jpeg, flags);
        return;
    }
    std::thread([content, jpeg, flags] {
        lower_current_thread_priority();
        report_failures("送信スレッドで例外が発生しました", [&] { post_now(content, jpeg, flags); });
    }).detach();
}

}  // namespace

void queue_report_message(const std::string& content, const std::optional<std::string>& jpeg, int flags) {
    queue_message(Lane::Reports, content, jpeg, true, flags);
}

void queue_notice_message(const std::string& content, const std::optional<std::string>& jpeg, int flags) {
    queue_message(Lane::Reports, content, jpeg, false, flags, /*ui=*/false, /*notice=*/true);
}

void queue_notification(const std::string& title, const std::string& message, const cv::Mat& frame) {
    if (!delivery_configured()) return;
    queue_report_message("**" + title + "**\n" + message, encode_snapshot(frame), 0);
}

void queue_held_notification(const std::string& title, const std::string& message, const cv::Mat& frame,
                             double hold_seconds) {
    if (!delivery_configured()) return;
    const std::string content = "**" + title + "**\n" + message;
    const std::optional<std::string> jpeg = encode_snapshot(frame);
    Outbox* box = installed_outbox();
    const double now = clock().now();
    if (box && box->enqueue_held_message(content, jpeg, hold_seconds)) return;
    if (!box) print("エラー: 送信箱が使えないため、保存せずに直接送信します。");
    post_now(content + "\n" + detection_time_line_for(now), jpeg);
}

bool wait_for_queued_reports(double seconds) {
    Outbox* box = installed_outbox();
    return !box || box->wait_until_sent(Lane::Reports, seconds);
}

size_t withdraw_held_reports() {
    Outbox* box = installed_outbox();
    return box ? box->withdraw_held() : 0;
}

void queue_clip_lane_message(const std::string& content) {
    queue_message(Lane::Clips, content, std::nullopt, false, SUPPRESS_NOTIFICATIONS);
}

void queue_notice_from_ui(const std::string& title, const std::string& message) {
    queue_message(Lane::Reports, "**" + title + "**\n" + message, std::nullopt, false, SUPPRESS_NOTIFICATIONS,
                  /*ui=*/true, /*notice=*/true);
}

void queue_clip_lane_message_from_ui(const std::string& content) {
    queue_message(Lane::Clips, content, std::nullopt, false, SUPPRESS_NOTIFICATIONS, /*ui=*/true);
}

void queue_clip(const std::string& path, int chunk_number) {
    if (!delivery_configured()) {
        print("Discord Webhook URLが未設定のため、動画を送信できません。");
        print("送信できなかったため、ローカルファイル(" + path + ")を残しました。");
        return;
    }
    if (stopping_refusal_for(DISCORD_WEBHOOK_URL.get())) {
        print("Discordがウェブフックを受け付けないため、録画クリップを送信しません。");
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
