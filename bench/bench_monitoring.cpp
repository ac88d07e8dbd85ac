// The whole monitoring pass on 1280x720 frames from a scripted camera: with
// no detection in the pass (read and bookkeeping only), with the motion gate
// finding nothing, and with the motion gate and a face counter running.

#include "core/platform.h"
#include "core/resources.h"
#include "core/runtime_state.h"
#include "config/settings.h"
#include "monitor/monitoring.h"
#include "vision/camera.h"
#include "vision/face_counter.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <filesystem>

namespace {

// Virtual time: sleeps cost nothing, so only the pass's own work is measured.
class VirtualClock : public kw::Clock {
public:
    double now() override { return now_; }
    void sleep(double seconds) override { now_ = now_ + seconds; }
    void advance(double seconds) { now_ = now_ + seconds; }

private:
    std::atomic<double> now_{1.8e9};
};

// Serves the given frames in turn, as a camera would (a copy per read).
class LoopingCamera : public kw::Capture {
public:
    explicit LoopingCamera(std::vector<cv::Mat> frames) : frames_(std::move(frames)) {}
    bool is_opened() const override { return open_; }
    bool read(cv::Mat& frame) override { return grab() && retrieve(frame); }
    bool grab() override {
        grabbed_ = next_;
        next_ = (next_ + 1) % frames_.size();
        return true;
    }
    bool retrieve(cv::Mat& frame) override {
        frames_[grabbed_].copyTo(frame);
        return true;
    }
    double get(int property) const override { return property == cv::CAP_PROP_FPS ? 30.0 : 0.0; }
    bool set(int, double) override { return true; }
    void release() override { open_ = false; }

private:
    std::vector<cv::Mat> frames_;
    size_t next_ = 0;
    size_t grabbed_ = 0;
    bool open_ = true;
};

// Frames of the shared test video with a person in view, scaled to 1280x720;
// grey frames when the video is not there.
std::vector<cv::Mat> hd_frames(int count) {
    std::vector<cv::Mat> out;
    cv::VideoCapture in(std::string(KW_TESTDATA_DIR) + "/video/arrive_leave.avi");
    in.set(cv::CAP_PROP_POS_FRAMES, 250);
    cv::Mat frame;
    for (int i = 0; i < count; ++i) {
        if (!in.read(frame) || frame.empty()) frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 100, 110));
        cv::Mat hd;
        cv::resize(frame, hd, cv::Size(1280, 720));
        out.push_back(hd);
    }
    return out;
}

enum Variant { NoDetection = 0, StillRoom = 1, MotionAndHaar = 2, HaarNoGate = 3, MotionAndDnn = 4 };

void BM_MonitoringPass(benchmark::State& bench) {
    const auto variant = static_cast<Variant>(bench.range(0));
    VirtualClock clock;
    kw::install_clock(&clock);
    kw::reset_settings_to_defaults();
    kw::reset_state();
    kw::DISCORD_WEBHOOK_URL.set("");  // reports cost nothing beyond their test
    kw::state().selected_mode = kw::Mode::Absence;

    // A still room is one frame again and again; otherwise a run of frames
    // of a person drifting in view, so the motion gate keeps finding movement.
    std::vector<cv::Mat> frames = hd_frames(variant == StillRoom ? 1 : 30);
    kw::install_camera_opener([&frames](int) { return std::make_unique<LoopingCamera>(frames); });
    kw::DETECTION_INTERVAL_SEC = variant == NoDetection ? 1e9 : 0.0;
    kw::USE_MOTION_DETECTION = variant != HaarNoGate;
    kw::MonitorLoop loop;
    if (variant == MotionAndDnn) {
        kw::DETECTION_MODEL.set("DNN");
        kw::load_model_at_thread_start(loop.counter_fallback, kw::resource_paths());
        if (!kw::dnn_net) {
            bench.SkipWithError("DNN model files missing");
            return;
        }
    }

    kw::monitoring_pass(loop);  // opens the camera and loads the cascades
    if (variant == NoDetection) loop.last_detection_time = clock.now();
    for (auto _ : bench) {
        clock.advance(1.0 / 30.0);
        kw::monitoring_pass(loop);
    }
    benchmark::DoNotOptimize(loop.detection_history);
    bench.counters["shown_count"] = kw::state().current_person_count_global.load();
    kw::monitoring_exit(loop);
    kw::dnn_net.reset();
    kw::install_camera_opener({});
    kw::install_clock(nullptr);
}

BENCHMARK(BM_MonitoringPass)
    ->ArgName("variant")
    ->Arg(NoDetection)
    ->Arg(StillRoom)
    ->Arg(MotionAndHaar)
    ->Arg(HaarNoGate)
    ->Arg(MotionAndDnn)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
