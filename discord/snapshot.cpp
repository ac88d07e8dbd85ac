#include "discord/snapshot.h"

#include "core/log.h"
#include "core/platform.h"
#include "config/settings.h"
#include "discord/webhook.h"
#include "vision/camera.h"

#include <memory>
#include <string>
#include <stdexcept>

namespace kw {
namespace {

// Releases the capture when the snapshot leaves by any path, including an
// exception thrown while the capture was being opened or read.
struct CaptureGuard {
    std::unique_ptr<Capture> capture;
    ~CaptureGuard() { release(); }
    void release() {
        if (capture && capture->is_opened()) capture->release();
    }
};

void show_send_error(const std::string& error) {
    dialogs().show_error("送信エラー", "スナップショットの送信中にエラーが発生しました。\n\nエラー: " + error);
}

}  // namespace

void send_manual_snapshot() {
    print("手動スナップショットの送信処理を開始します...");
    if (!webhook_url_is_usable(DISCORD_WEBHOOK_URL.get())) {
        dialogs().show_error("設定エラー",
                             "Discord Webhook URLが設定されていません。\n設定画面からURLを設定してください。");
        return;
    }

    CaptureGuard guard;
    try {
        guard.capture = open_camera(CAMERA_INDEX.load());
        if (!guard.capture || !guard.capture->is_opened()) {
            dialogs().show_error("カメラエラー",
                                 "カメラにアクセスできませんでした。\n他のアプリがカメラを使用中の可能性があります。");
        } else {
            clock().sleep(0.5);
            cv::Mat frame;
            if (!guard.capture->read(frame) || frame.empty()) {
                dialogs().show_error("カメラエラー", "カメラから映像を取得できませんでした。");
            } else {
                const NotificationOutcome sent =
                    send_notification("手動スナップショット", "現在のカメラの様子です。", frame);
                if (sent.sent) {
                    dialogs().show_info("送信完了", "現在の様子をDiscordに送信しました。");
                } else {
                    show_send_error(sent.error);
                }
            }
        }
    } catch (const std::exception& e) {
        show_send_error(scrub_webhook_url(e.what(), DISCORD_WEBHOOK_URL.get()));
    } catch (...) {
        show_send_error("不明なエラー");
    }
    guard.release();
    print("手動スナップショットの送信処理を終了します。");
}

}  // namespace kw
