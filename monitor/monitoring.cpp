#include "monitor/monitoring.h"

#include "core/log.h"
#include "core/platform.h"
#include "config/settings.h"
#include "vision/counter_choice.h"
#include "vision/face_counter.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

namespace kw {
namespace {

constexpr double MOTION_MIN_AREA = 500.0;  // pixels of the camera's frame
constexpr int MOTION_MORPH_ITERATIONS = 2;
constexpr double RETRY_WAIT_SEC = 5.0;
constexpr double SHORT_WAIT_SEC = 1.0;
constexpr double PASS_END_WAIT_SEC = 0.01;

// The mode as the mode-change line names it.
std::string mode_label(Mode mode) {
    return mode == Mode::None ? std::string("なし") : std::string(mode_name(mode));
}

// Step 1. Works on one reading of the mode throughout.
void act_on_mode_change(MonitorLoop& loop) {
    const Mode mode = state().selected_mode.load();
    if (mode == loop.last_mode) return;
    print("監視モード変更: " + mode_label(loop.last_mode) + " -> " + mode_label(mode));
    loop.bg_subtractor.release();
    // The lock's and the schedule's absence mode wait for an empty room (the
    // user may still be at the desk when the hours begin).
    restart_confirmation(loop, mode, state().mode_from_lock.load(), state().mode_from_schedule.load());
    if (mode == Mode::None && loop.cap && loop.cap->is_opened()) {
        release_camera(loop);
        print("カメラを解放しました。");
    }
    loop.last_mode = mode;
}

int count_faces(MonitorLoop& loop, const cv::Mat& frame) {
    if (loop.count_faces) return loop.count_faces(frame);
    return count_faces_with_chosen_model(frame, *loop.face_cascade, resource_paths(), loop.counter_fallback);
}

// A mode is chosen and the detection interval has passed (equality is enough).
bool detection_due(const MonitorLoop& loop, double now) {
    if (state().selected_mode.load() == Mode::None) return false;
    return now - loop.last_detection_time >= DETECTION_INTERVAL_SEC.load();
}

// Step 8.
void detection_step(MonitorLoop& loop, const cv::Mat& frame, double now) {
    if (!detection_due(loop, now)) return;
    loop.last_detection_time = now;

    // Until the room is confirmed empty, the screen lock's absence mode counts
    // it moving or not.
    const bool moved = motion_detected(loop, frame);
    if (!moved && !loop.waiting_for_empty_room) {
        // Nobody moving: the stable and candidate counts stay, so no
        // departure is confirmed while the room is still.
        forget_history(loop);
        return;
    }
    add_count(loop, count_faces(loop, frame), frame, now);
}

// The steps of one pass; returning early is "next pass".
void run_pass_steps(MonitorLoop& loop) {
    act_on_mode_change(loop);

    if (state().is_settings_window_open.load()) {
        release_camera(loop);
        // What was recorded goes out, as when the camera goes away; the
        // recording's time runs on behind the window: it ends at its set
        // time, with its line and post, not at the first frame after.
        recorder_during_settings_pause(loop.recorder, clock().monotonic());
        // A model the cascades stand in for gets another try afterwards.
        retry_failed_model(loop.counter_fallback);
        // No frame is read here by design: the wait starts again afterwards,
        // unless a loss was already posted and its return is still owed.
        if (!loop.camera_loss_posted) loop.last_frame_time = -1.0;
        wait_or_end(SHORT_WAIT_SEC);
        return;
    }

    if (state().selected_mode.load() == Mode::None && !state().is_recording.load(std::memory_order_acquire)) {
        release_camera(loop);
        release_open_clip(loop.recorder);
        loop.bg_subtractor.release();
        // Nobody watches the room now: an outage ends without a post.
        loop.last_frame_time = -1.0;
        loop.camera_loss_posted = false;
        set_camera_lost(false);
        // No timer while idle: set_mode, the recording start and quit wake it.
        clock().wait_until([] {
            const RuntimeState& s = state();
            return !s.monitoring_active.load() || s.selected_mode.load() != Mode::None ||
                   s.is_recording.load(std::memory_order_acquire);
        });
        return;
    }

    watch_for_camera_loss(loop);
    if (!open_camera_if_needed(loop)) {
        // No camera: a recording's end still comes on time.
        recorder_without_frame(loop.recorder, clock().monotonic(), /*camera_released=*/true);
        return;
    }

    // Every pass takes a frame at the camera's pace; only a frame this pass
    // uses is decoded.
    if (!loop.cap->grab()) {
        handle_read_failure(loop);
        return;
    }
    const double now = clock().monotonic();
    const bool recording = state().is_recording.load(std::memory_order_acquire);
    // The camera's return is posted with its first frame, so that one is decoded.
    if (!recording && !detection_due(loop, now) && !loop.camera_loss_posted) {
        loop.read_failures_since = -1.0;
        frame_arrived(loop, cv::Mat(), now);
        wait_or_end(PASS_END_WAIT_SEC);
        return;
    }
    cv::Mat frame;
    if (!loop.cap->retrieve(frame) || frame.empty()) {
        handle_read_failure(loop);
        return;
    }
    loop.read_failures_since = -1.0;
    frame_arrived(loop, frame, now);

    if (recording) {
        if (recorder_step(loop.recorder, frame, *loop.cap, now) == RecorderResult::EndPass) return;
    }

    detection_step(loop, frame, now);

    wait_or_end(PASS_END_WAIT_SEC);
}

void handle_pass_failure(MonitorLoop& loop, const std::string& error) {
    print("監視ループで予期せぬエラーが発生: " + error);
    // Counts, history, background model and times survive; the next pass
    // reopens the camera.
    try {
        release_camera(loop);
    } catch (...) {
        loop.cap.reset();
    }
    try {
        release_open_clip(loop.recorder);
    } catch (...) {
        loop.recorder.video_writer_info.reset();
    }
    wait_or_end(RETRY_WAIT_SEC);
}

}  // namespace

bool wait_or_end(double seconds) {
    return clock().wait_for(seconds, [] { return !state().monitoring_active.load(); });
}

bool motion_detected(MonitorLoop& loop, const cv::Mat& frame) {
    if (!USE_MOTION_DETECTION.load()) return true;
    if (!loop.bg_subtractor) loop.bg_subtractor = cv::createBackgroundSubtractorMOG2();
    cv::Mat mask;
    loop.bg_subtractor->apply(frame, mask);
    cv::erode(mask, mask, cv::Mat(), cv::Point(-1, -1), MOTION_MORPH_ITERATIONS);
    cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), MOTION_MORPH_ITERATIONS);
    // Shadow pixels (127) count as foreground like the rest.
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    return std::any_of(contours.begin(), contours.end(),
                       [](const std::vector<cv::Point>& c) { return cv::contourArea(c) > MOTION_MIN_AREA; });
}

void load_model_at_thread_start(CounterFallback& fallback, const ResourcePaths& paths) {
    const std::string model = DETECTION_MODEL.get();
    if (is_neural_model(model)) ensure_model_loaded(model, paths, fallback);
}

void monitoring_pass(MonitorLoop& loop) {
    try {
        run_pass_steps(loop);
    } catch (const std::exception& e) {
        handle_pass_failure(loop, single_line(e.what()));
    } catch (...) {
        handle_pass_failure(loop, "不明なエラー");
    }
}

void monitoring_exit(MonitorLoop& loop) {
    try {
        release_camera(loop);
    } catch (...) {
        loop.cap.reset();
    }
    // The recorded seconds are kept: the clip gets its index and plays.
    report_failures("録画クリップの終了処理でエラーが発生しました", [&] { finish_open_clip_at_exit(loop.recorder); });
    tray().set_image(false);
    print("監視スレッドを終了します。");
}

namespace {
// Whether run_monitoring has taken its exit steps; waited for through the
// clock, which every change of it wakes.
std::atomic<bool> g_monitoring_ended{false};

void mark_monitoring_end(bool ended) {
    g_monitoring_ended = ended;
    wake_waiting_threads();
}

// The end's first wait: the monitoring thread, woken from its waits, takes
// its exit steps at once unless a pass holds it up.
constexpr double EXIT_STEPS_GRACE_SEC = 0.25;
}  // namespace

bool wait_for_monitoring_end(double timeout_seconds) {
    return clock().wait_for(timeout_seconds, [] { return g_monitoring_ended.load(); });
}

bool end_monitoring_thread(double wait_seconds) {
    const bool recording = state().is_recording.load(std::memory_order_acquire);
    state().monitoring_active = false;
    wake_waiting_threads();
    if (!recording) return true;
    const double deadline = clock().monotonic() + wait_seconds;
    if (wait_for_monitoring_end(std::min(EXIT_STEPS_GRACE_SEC, wait_seconds / 2))) return true;
    // Still in a pass, or completing the clip in its exit steps: the clip is
    // completed here, after the recorder step in progress if there is one.
    bool finished = false;
    report_failures("録画クリップの終了処理でエラーが発生しました", [&] {
        finished = finish_open_clip_for_program_end(deadline - clock().monotonic());
    });
    if (!finished) {
        print("警告: 録画クリップの終了処理が時間内に終わりませんでした。クリップは未完成のまま残ります。");
        return false;
    }
    // Its closing line, if the pass ends in the time left.
    wait_for_monitoring_end(deadline - clock().monotonic());
    return true;
}

namespace {

// Parallel work that does nothing, run only to start OpenCV's worker threads.
// It lives in static storage, not on this thread's stack: the workers read it
// through a thread pool whose hand-over a race detector cannot see, and a body
// on the stack would share its bytes with whatever this thread puts there next.
class StartWorkers final : public cv::ParallelLoopBody {
public:
    void operator()(const cv::Range&) const override {}
};
const StartWorkers& start_workers = *new StartWorkers;

}  // namespace

void run_monitoring() {
    MonitorLoop loop;
    run_monitoring(loop);
}

void run_monitoring(MonitorLoop& loop) {
    lower_current_thread_priority();
    // OpenCV's worker threads are started by the first thread that runs
    // parallel work and keep that thread's priority: start them from here,
    // lowered, before anything else can.
    cv::parallel_for_(cv::Range(0, 4 * std::max(1, cv::getNumThreads())), start_workers);
    mark_monitoring_end(false);
    offer_open_clip_to_program_end(&loop.recorder);
    load_model_at_thread_start(loop.counter_fallback, resource_paths());
    while (state().monitoring_active.load()) monitoring_pass(loop);
    monitoring_exit(loop);
    offer_open_clip_to_program_end(nullptr);
    mark_monitoring_end(true);
}

}  // namespace kw
