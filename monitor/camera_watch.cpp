#include "monitor/camera_watch.h"

#include "core/log.h"
#include "core/platform.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "monitor/monitoring.h"
#include "vision/face_counter.h"

#include <opencv2/videoio.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace kw {
namespace {

constexpr double CAMERA_OPEN_WAIT_SEC = 0.5;
constexpr double RETRY_WAIT_SEC = 5.0;
constexpr double SHORT_WAIT_SEC = 1.0;

const char* const CAMERA_LOST_POST = "**カメラ異常**\nカメラから映像を取得できません(30秒以上)。再接続を試みています。";

int parse_dimension(const std::string& text, const std::string& whole) {
    int value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || end != last || value <= 0) {
        throw std::invalid_argument("解像度 '" + whole + "' の '" + text + "' は正の整数ではありません");
    }
    return value;
}

}  // namespace

void release_camera(MonitorLoop& loop) {
    if (!loop.cap) return;
    loop.cap->release();
    loop.cap.reset();
}

bool open_camera_if_needed(MonitorLoop& loop) {
    if (loop.cap && loop.cap->is_opened()) return true;
    if (wait_or_end(CAMERA_OPEN_WAIT_SEC)) return false;

    const ResourcePaths& paths = resource_paths();
    auto face_cascade = std::make_unique<cv::CascadeClassifier>();
    load_cascade(*face_cascade, paths.face_cascade);
    loop.face_cascade = std::move(face_cascade);
    auto profile = std::make_unique<cv::CascadeClassifier>();
    load_cascade(*profile, paths.profile_face_cascade);
    profile_face_cascade = std::move(profile);
    if (loop.face_cascade->empty()) {
        print("顔検出カスケードの読み込みに失敗しました。5秒後にリトライします。");
        wait_or_end(RETRY_WAIT_SEC);
        return false;
    }

    loop.cap.reset();
    loop.cap = open_camera(CAMERA_INDEX.load());
    const std::string resolution = CAMERA_RESOLUTION.get();
    if (resolution != "auto") {
        // The camera may deliver another size; every later step takes the
        // size from the frame.
        try {
            const cv::Size size = parse_resolution(resolution);
            if (loop.cap) {
                loop.cap->set(cv::CAP_PROP_FRAME_WIDTH, size.width);
                loop.cap->set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
            }
        } catch (const std::exception& e) {
            print(std::string("監視カメラの解像度設定エラー: ") + e.what());
        }
    }
    if (!loop.cap || !loop.cap->is_opened()) {
        print("監視カメラの起動に失敗しました。5秒後にリトライします。");
        release_camera(loop);
        wait_or_end(RETRY_WAIT_SEC);
        return false;
    }
    print("監視カメラを起動しました。");
    loop.bg_subtractor.release();
    loop.read_failures_since = -1.0;
    loop.read_failure_line_time = -1.0;
    return true;
}

// A failed read keeps the camera open, so that a dropped frame costs nothing.
// A camera that has given nothing for READ_FAILURE_REOPEN_SEC (unplugged and
// plugged back, a video that ended) is released and opened again by the next
// pass. The line is printed at most once per READ_FAILURE_REOPEN_SEC for each
// opened camera, so a camera that drops frames now and then does not fill the
// log.
// While a recording runs, the open clip is finished and handed on when the
// camera is released: what was recorded goes out during the outage.
void handle_read_failure(MonitorLoop& loop) {
    const double now = clock().monotonic();
    if (loop.read_failures_since < 0) loop.read_failures_since = now;
    if (now - loop.read_failures_since >= READ_FAILURE_REOPEN_SEC) {
        print("カメラから5秒間フレームを取得できなかったため、カメラを開き直します。");
        release_camera(loop);
        recorder_without_frame(loop.recorder, now, /*camera_released=*/true);
        return;
    }
    recorder_without_frame(loop.recorder, now, /*camera_released=*/false);
    if (loop.read_failure_line_time < 0 || now - loop.read_failure_line_time >= READ_FAILURE_REOPEN_SEC) {
        print("カメラからフレームを取得できませんでした。");
        loop.read_failure_line_time = now;
    }
    wait_or_end(SHORT_WAIT_SEC);
}

void watch_for_camera_loss(MonitorLoop& loop) {
    const double now = clock().monotonic();
    if (loop.last_frame_time < 0) {
        loop.last_frame_time = now;
        return;
    }
    if (loop.camera_loss_posted || now - loop.last_frame_time < CAMERA_LOST_AFTER_SEC) return;
    print("カメラから30秒以上映像を取得できません。Discordに通知します。");
    queue_notice_message(CAMERA_LOST_POST);
    loop.camera_loss_posted = true;
    set_camera_lost(true);
}

void frame_arrived(MonitorLoop& loop, const cv::Mat& frame, double now) {
    if (loop.camera_loss_posted) {
        const long long seconds = static_cast<long long>(std::floor(now - loop.last_frame_time));
        const std::string message = "カメラの映像が戻りました(停止" + std::to_string(seconds) + "秒)。";
        print(message);
        queue_notice_message("**カメラ復旧**\n" + message, encode_snapshot(frame), SUPPRESS_NOTIFICATIONS);
        loop.camera_loss_posted = false;
        set_camera_lost(false);
    }
    loop.last_frame_time = now;
}

void set_camera_lost(bool lost) {
    if (state().camera_lost.exchange(lost) != lost) notify_status_changed();
}

cv::Size parse_resolution(const std::string& value) {
    const size_t x = value.find('x');
    if (x == std::string::npos || value.find('x', x + 1) != std::string::npos) {
        throw std::invalid_argument("解像度 '" + value + "' は 幅x高さ の形ではありません");
    }
    return {parse_dimension(value.substr(0, x), value), parse_dimension(value.substr(x + 1), value)};
}

}  // namespace kw
