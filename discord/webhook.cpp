#include "discord/webhook.h"

#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "discord/http_post.h"
#include "discord/url_scrubber.h"
#include "discord/webhook_refusal.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace kw {
namespace {

std::mutex g_timeouts_mutex;
WebhookTimeouts g_timeouts;

// JPEG bytes of `image` at OpenCV's default settings; nullopt when the encoder
// reports failure. Throws what the encoder throws.
std::optional<std::string> encode_jpeg(const cv::Mat& image) {
    std::vector<uchar> bytes;
    if (!cv::imencode(".jpg", image, bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::chrono::milliseconds clip_whole_bound(const WebhookTimeouts& t, size_t bytes) {
    // One step per 64 KiB, in proportion, not rounded.
    const double steps = static_cast<double>(bytes) / 65536.0;
    return t.clip_whole +
           std::chrono::milliseconds(static_cast<long long>(static_cast<double>(t.clip_whole_per_64k.count()) * steps));
}

WebhookTimeouts webhook_timeouts() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_timeouts;
}

void set_webhook_timeouts(const WebhookTimeouts& timeouts) {
    std::lock_guard lock(g_timeouts_mutex);
    g_timeouts = timeouts;
}

bool webhook_url_is_usable(const std::string& url) { return !url.empty() && url.find("http") != std::string::npos; }

NotificationOutcome send_notification(const std::string& title, const std::string& message, const cv::Mat& frame) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    if (!webhook_url_is_usable(url)) return {false, "Discord Webhook URLが設定されていません。"};
    NotificationOutcome result;
    try {
        const std::string content = "**" + title + "**\n" + message;
        std::optional<FilePart> file;
        if (!frame.empty()) {
            if (std::optional<std::string> jpeg = encode_jpeg(frame)) {
                file = FilePart{"snapshot.jpg", "image/jpeg", std::move(*jpeg)};
            }
        }
        const WebhookTimeouts timeouts = webhook_timeouts();
        const PostOutcome outcome = http_post(url, content, file, timeouts.message, timeouts.message_whole, true);
        if (outcome.ok) {
            print("Discordへの通知成功: " + std::to_string(outcome.status));
            result.sent = true;
            return result;
        }
        result.error = outcome.error;
    } catch (const std::exception& e) {
        result.error = scrub_webhook_url(single_line(e.what()), url);
    } catch (...) {
        result.error = "不明なエラー";
    }
    print("Discord通知エラー: " + result.error);
    return result;
}

void send_test_discord_notification(const std::string& webhook_url) {
    if (!webhook_url_is_usable(webhook_url)) {
        dialogs().show_error("エラー", "Discord Webhook URLを正しく入力してください。");
        return;
    }
    std::string error;
    // What to do, when Discord said the webhook cannot be used.
    std::string advice = "URLやネットワーク接続を確認してください。";
    try {
        const std::string content =
            "**テスト通知**\nこれはKestrelwatchからのテストメッセージです。このメッセージが見えれば設定は正常です。";
        cv::Mat image(100, 400, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::putText(image, "TEST NOTIFICATION", cv::Point(20, 60), cv::FONT_HERSHEY_SIMPLEX, 1,
                    cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
        std::optional<std::string> jpeg = encode_jpeg(image);
        if (!jpeg) {
            error = "テスト画像のエンコードに失敗しました。";
        } else {
            const WebhookTimeouts timeouts = webhook_timeouts();
            const PostOutcome outcome =
                http_post(webhook_url, content, FilePart{"test_snapshot.jpg", "image/jpeg", std::move(*jpeg)},
                          timeouts.message, timeouts.message_whole, true);
            if (outcome.ok) {
                dialogs().show_info("成功", "テスト通知を送信しました。Discordを確認してください。");
                return;
            }
            error = outcome.error;
            const WebhookRefusal refusal = webhook_refusal_of(outcome.status, outcome.body);
            if (refusal != WebhookRefusal::None) advice = refusal_explanation(refusal);
        }
    } catch (const std::exception& e) {
        error = scrub_webhook_url(single_line(e.what()), webhook_url);
    } catch (...) {
        error = "不明なエラー";
    }
    dialogs().show_error("送信失敗", "通知の送信に失敗しました。\n" + advice + "\n\nエラー: " + error);
}

}  // namespace kw
