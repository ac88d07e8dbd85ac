#include "discord/webhook.h"

#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "discord/http_post.h"
#include "discord/url_scrubber.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace kw {
namespace {

namespace fs = std::filesystem;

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

WebhookTimeouts webhook_timeouts() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_timeouts;
}

void set_webhook_timeouts(const WebhookTimeouts& timeouts) {
    std::lock_guard lock(g_timeouts_mutex);
    g_timeouts = timeouts;
}

bool webhook_url_is_usable(const std::string& url) { return !url.empty() && url.find("http") != std::string::npos; }

void send_notification(const std::string& title, const std::string& message, const cv::Mat& frame) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    if (!webhook_url_is_usable(url)) return;
    try {
        const std::string content = "**" + title + "**\n" + message;
        std::optional<FilePart> file;
        if (!frame.empty()) {
            if (std::optional<std::string> jpeg = encode_jpeg(frame)) {
                file = FilePart{"snapshot.jpg", "image/jpeg", std::move(*jpeg)};
            }
        }
        const PostOutcome outcome = http_post(url, content, file, webhook_timeouts().message, true);
        if (outcome.ok) {
            print("Discordへの通知成功: " + std::to_string(outcome.status));
        } else {
            print("Discord通知エラー: " + outcome.error);
        }
    } catch (const std::exception& e) {
        print("Discord通知エラー: " + scrub_webhook_url(single_line(e.what()), url));
    } catch (...) {
        print("Discord通知エラー: 不明なエラー");
    }
}

void send_test_discord_notification(const std::string& webhook_url) {
    if (!webhook_url_is_usable(webhook_url)) {
        dialogs().show_error("エラー", "Discord Webhook URLを正しく入力してください。");
        return;
    }
    std::string error;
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
            const PostOutcome outcome = http_post(webhook_url, content,
                                             FilePart{"test_snapshot.jpg", "image/jpeg", std::move(*jpeg)},
                                             webhook_timeouts().message, true);
            if (outcome.ok) {
                dialogs().show_info("成功", "テスト通知を送信しました。Discordを確認してください。");
                return;
            }
            error = outcome.error;
        }
    } catch (const std::exception& e) {
        error = scrub_webhook_url(single_line(e.what()), webhook_url);
    } catch (...) {
        error = "不明なエラー";
    }
    dialogs().show_error("送信失敗",
                         "通知の送信に失敗しました。\nURLやネットワーク接続を確認してください。\n\nエラー: " + error);
}

void send_video_to_discord(const std::string& filepath, int chunk_number) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    std::error_code ec;
    if (!webhook_url_is_usable(url)) {
        print("Discord Webhook URLが未設定のため、動画を送信できません。");
        fs::remove(filepath, ec);
        if (ec) print_error("エラー: ローカルファイル(" + filepath + ")を削除できませんでした: " + ec.message());
        return;
    }

    try {
        const bool is_mp4 = filepath.size() >= 4 && filepath.compare(filepath.size() - 4, 4, ".mp4") == 0;
        FilePart file{fs::path(filepath).filename().string(), is_mp4 ? "video/mp4" : "video/x-msvideo", {}};
        {
            std::ifstream in(filepath, std::ios::binary);
            if (!in) throw std::runtime_error("ファイルを開けません: " + filepath);
            file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) throw std::runtime_error("ファイルを読み込めません: " + filepath);
        }
        const PostOutcome outcome = http_post(url, "**録画クリップ #" + std::to_string(chunk_number) + "**",
                                         std::move(file), webhook_timeouts().clip, true);
        if (outcome.ok) {
            print("録画クリップ(" + filepath + ")をDiscordに送信しました。");
        } else {
            print("録画クリップの送信に失敗しました: " + outcome.error);
        }
    } catch (const std::exception& e) {
        print("録画クリップの送信に失敗しました: " + scrub_webhook_url(single_line(e.what()), url));
    } catch (...) {
        print("録画クリップの送信に失敗しました: 不明なエラー");
    }

    // The clip goes whatever became of its post.
    if (fs::exists(filepath, ec)) {
        if (fs::remove(filepath, ec)) {
            print("ローカルファイル(" + filepath + ")を削除しました。");
        } else {
            print_error("エラー: ローカルファイル(" + filepath + ")を削除できませんでした: " + ec.message());
        }
    }
}

void post_status(const std::string& text) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    const PostOutcome outcome = http_post(url, text, std::nullopt, webhook_timeouts().message, false);
    if (!outcome.ok) throw WebhookError(outcome.error);
}

}  // namespace kw
