#pragma once
// The monitoring thread: camera frames in, confirmed person counts and reports
// out, with the clip recorder working on the same frames.

#include "core/resources.h"
#include "core/runtime_state.h"
#include "monitor/camera_watch.h"
#include "monitor/count_confirmation.h"
#include "monitor/recorder.h"
#include "vision/camera.h"
#include "vision/counter_choice.h"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/video/background_segm.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace kw {

// Seconds of failed reads without a break after which the camera is opened
// anew; also the least spacing of the failed-read line.
inline constexpr double READ_FAILURE_REOPEN_SEC = 5.0;

// While a mode is on or a recording runs, a camera that has given no frame for
// this long is reported to the channel once, and its return once.
inline constexpr double CAMERA_LOST_AFTER_SEC = 30.0;

// Counts the faces in a camera frame.
using FaceCountFunction = std::function<int(const cv::Mat& frame)>;

// The loop's own state; only the monitoring thread sees it. Times are seconds
// of the monotonic clock (Clock::monotonic), fractional, so that a change of
// the wall clock moves no interval. The counts' confirmation is its base.
struct MonitorLoop : CountConfirmation {
    std::unique_ptr<Capture> cap;                         // absent or open
    std::unique_ptr<cv::CascadeClassifier> face_cascade;  // loaded at every camera open
    double last_detection_time = -std::numeric_limits<double>::infinity();
    Mode last_mode = Mode::None;
    cv::Ptr<cv::BackgroundSubtractorMOG2> bg_subtractor;
    RecorderState recorder;
    // Failed reads without a break on the open camera: when the first one
    // happened and when its line was last printed; -1 while reads succeed.
    double read_failures_since = -1.0;
    double read_failure_line_time = -1.0;
    // The camera watch: when the last frame came (-1: not watching, no mode
    // and no recording, or the settings window has the camera), and whether
    // its loss was posted.
    double last_frame_time = -1.0;
    bool camera_loss_posted = false;
    // Empty: the counter the live DETECTION_MODEL names
    // (count_faces_with_chosen_model, with face_cascade for the cascades).
    FaceCountFunction count_faces;
    // A neural model the cascades stand in for; tried again once the
    // settings window has been open.
    CounterFallback counter_fallback;
};

// Once, at thread start: the network of the neural model DETECTION_MODEL
// names is loaded (ensure_model_loaded: when its files are missing or fail to
// load, the cascades stand in for it, recorded in `fallback`; the settings
// keep the user's choice). A model chosen later is loaded by the first
// detection pass that needs it.
void load_model_at_thread_start(CounterFallback& fallback, const ResourcePaths& paths);

// One pass of the loop: mode change, settings pause, idle, camera open, grab,
// decode when the frame is used (recording, or a detection pass due),
// recorder, detection, 0.01 s wait. While a mode is on or a recording runs,
// no frame for CAMERA_LOST_AFTER_SEC queues "カメラ異常" once and the next frame
// "カメラ復旧" with its snapshot (the settings pause is no outage; leaving
// both mode and recording ends an outage without a post). Reads that have failed without a break
// for READ_FAILURE_REOPEN_SEC release the camera, so the next pass opens it
// again. Catches every failure of the pass: prints it, releases the camera and
// any open clip, and waits 5 s.
void monitoring_pass(MonitorLoop& loop);

// The exit steps: camera released, the open clip completed and kept
// (finish_open_clip_at_exit), off image, closing line.
void monitoring_exit(MonitorLoop& loop);

// Waits, at most `timeout_seconds` of the clock, until run_monitoring has
// taken its exit steps; true when it has.
bool wait_for_monitoring_end(double timeout_seconds);

// The longest the program's end gives the open clip to complete, seconds: on
// the quit item or a signal, and when the display goes away (which must end
// within 2 s in all).
inline constexpr double CLIP_FINISH_WAIT_SEC = 2.0;
inline constexpr double CLIP_FINISH_WAIT_ON_DISPLAY_LOSS_SEC = 1.5;

// The program's end, on the thread that ends it: clears monitoring_active and
// wakes the monitoring thread; while a recording runs, gives the open clip at
// most `wait_seconds` to complete. The monitoring thread completes it in its
// exit steps; when the thread is held up in a pass (a face count cannot be cut
// short), the end completes the clip itself between the recorder's frames
// (finish_open_clip_for_program_end), so that it plays. False, after a
// warning line, when the clip may be left incomplete.
bool end_monitoring_thread(double wait_seconds);

// The motion gate: true when something moved in `frame` (always true when
// USE_MOTION_DETECTION is off). Feeds the loop's background model.
bool motion_detected(MonitorLoop& loop, const cv::Mat& frame);

// Every wait of the monitoring thread: cut short by the program's end, so
// that the end finds the thread at its exit steps, not asleep. True when the
// end came.
bool wait_or_end(double seconds);

// Body of the monitoring thread: runs passes until monitoring_active is clear,
// then releases the camera and any open clip, shows the off image and prints
// its closing line.
void run_monitoring();
// The same with `loop` as the thread's state (tests give one with seams).
void run_monitoring(MonitorLoop& loop);

}  // namespace kw
