// Cost of one call of each face counter at the common camera sizes, and beside
// the cascade counter the bare cost of its three detectMultiScale passes on the
// same grey image, so that the counter's own overhead shows as a ratio.
//
// Wall time: OpenCV spreads the passes over its own threads. The process_cpu/
// rows give the whole process's CPU time per call instead (workers included).
//
// Frames are two real labelled photos scaled side by side to each size, so the
// cascades see real faces rather than noise.
//
// BM_smallest_face: the smallest face width (pixels, steps of 2 from 16) at
// which a counter counts all of four repository faces pasted into a grey
// 1280x720 frame, each scaled so that the frontal cascade's box around it is
// that wide (people across the room); 0 when none up to 128 px.

#include "tests/support/test_support.h"
#include "config/settings.h"
#include "vision/face_counter.h"
#include "vision/yunet_counter.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {
namespace fs = std::filesystem;

const fs::path kResourceDir = fs::path(KW_BINARY_DIR) / "resources";
const fs::path kFacesDir = fs::path(KW_TESTDATA_DIR) / "faces";

// Three faces side by side (left two thirds) beside a grid of four (right third).
cv::Mat make_frame(int width, int height) {
    static std::map<std::pair<int, int>, cv::Mat> cache;
    auto& frame = cache[{width, height}];
    if (!frame.empty()) return frame;
    const cv::Mat left = cv::imread((kFacesDir / "three_faces_panels.jpg").string(), cv::IMREAD_COLOR);
    const cv::Mat right = cv::imread((kFacesDir / "four_faces_grid.png").string(), cv::IMREAD_COLOR);
    if (left.empty() || right.empty()) throw std::runtime_error("test photos not found in " + kFacesDir.string());
    frame = cv::Mat(height, width, CV_8UC3);
    const int split = width * 2 / 3;
    cv::Mat part;
    cv::resize(left, part, cv::Size(split, height));
    part.copyTo(frame(cv::Rect(0, 0, split, height)));
    cv::resize(right, part, cv::Size(width - split, height));
    part.copyTo(frame(cv::Rect(split, 0, width - split, height)));
    return frame;
}

struct Models {
    cv::CascadeClassifier frontal;
    std::unique_ptr<cv::CascadeClassifier> profile;
    cv::dnn::Net net;
    bool have_net = false;
    cv::dnn::Net yunet;
    bool have_yunet = false;
};

Models& models() {
    static Models m = [] {
        Models x;
        x.frontal.load((kResourceDir / "haarcascade_frontalface_default.xml").string());
        x.profile = std::make_unique<cv::CascadeClassifier>(
            (kResourceDir / "haarcascade_profileface.xml").string());
        const fs::path prototxt = kResourceDir / "deploy.prototxt.txt";
        const fs::path weights = kResourceDir / "res10_300x300_ssd_iter_140000.caffemodel";
        if (fs::exists(prototxt) && fs::exists(weights)) {
            x.net = cv::dnn::readNetFromCaffe(prototxt.string(), weights.string());
            x.have_net = true;
        }
        if (fs::exists(kResourceDir / "face_detection_yunet_2022mar.onnx")) {
            x.yunet = kw::load_yunet_net(kResourceDir / "face_detection_yunet_2022mar.onnx");
            x.have_yunet = true;
        }
        return x;
    }();
    return m;
}

void set_size_label(benchmark::State& state) {
    state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_detect_faces(benchmark::State& state) {
    Models& m = models();
    if (m.frontal.empty() || m.profile->empty()) {
        state.SkipWithError("cascade files missing");
        return;
    }
    kw::reset_settings_to_defaults();
    kw::profile_face_cascade = std::make_unique<cv::CascadeClassifier>(*m.profile);
    const cv::Mat frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int count = 0;
    for (auto _ : state) {
        count = kw::detect_faces(frame, m.frontal);
        benchmark::DoNotOptimize(count);
    }
    state.counters["faces"] = count;
    set_size_label(state);
    kw::profile_face_cascade.reset();
}

// The three cascade passes alone, on a grey image made once outside the loop.
void BM_three_detect_multiscale(benchmark::State& state) {
    Models& m = models();
    if (m.frontal.empty() || m.profile->empty()) {
        state.SkipWithError("cascade files missing");
        return;
    }
    const cv::Mat frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat gray, mirrored;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::flip(gray, mirrored, 1);
    const cv::Size min_size(30, 30);
    std::vector<cv::Rect> a, b, c;
    for (auto _ : state) {
        m.frontal.detectMultiScale(gray, a, 1.1, 3, 0, min_size);
        m.profile->detectMultiScale(gray, b, 1.1, 2, 0, min_size);
        m.profile->detectMultiScale(mirrored, c, 1.1, 2, 0, min_size);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
    }
    set_size_label(state);
}

void BM_detect_faces_dnn(benchmark::State& state) {
    Models& m = models();
    if (!m.have_net) {
        state.SkipWithError("DNN model files missing");
        return;
    }
    const cv::Mat frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int count = 0;
    for (auto _ : state) {
        count = kw::detect_faces_dnn(frame, &m.net, 0.5);
        benchmark::DoNotOptimize(count);
    }
    state.counters["faces"] = count;
    set_size_label(state);
}

void BM_detect_faces_yunet(benchmark::State& state) {
    Models& m = models();
    if (!m.have_yunet) {
        state.SkipWithError("YuNet model file missing");
        return;
    }
    const cv::Mat frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int count = 0;
    for (auto _ : state) {
        count = kw::detect_faces_yunet(frame, &m.yunet, 0.8);
        benchmark::DoNotOptimize(count);
    }
    state.counters["faces"] = count;
    set_size_label(state);
}

// YuNet as the counter ran it at first: the forward pass spread over OpenCV's
// worker threads (for comparison with BM_detect_faces_yunet, which runs it on
// the calling thread). Decoding as in the counter.
void BM_yunet_forward_on_workers(benchmark::State& state) {
    Models& m = models();
    if (!m.have_yunet) {
        state.SkipWithError("YuNet model file missing");
        return;
    }
    const cv::Mat frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    size_t count = 0;
    for (auto _ : state) {
        const cv::Size input = kw::yunet_input_size(frame.size());
        cv::Mat small;
        cv::resize(frame, small, input);
        m.yunet.setInput(cv::dnn::blobFromImage(small));
        std::vector<cv::Mat> out;
        m.yunet.forward(out, std::vector<cv::String>{"loc", "conf", "iou"});
        count = kw::decode_yunet(out[0], out[1], out[2], input, 0.8f).size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["faces"] = static_cast<double>(count);
    set_size_label(state);
}

// Four faces `width` pixels wide in a grey 1280x720 frame (see the top).

// range(0): 0 the cascades, 1 the DNN, 2 YuNet, each at its default settings.
void BM_smallest_face(benchmark::State& state) {
    Models& m = models();
    kw::reset_settings_to_defaults();
    kw::profile_face_cascade = std::make_unique<cv::CascadeClassifier>(*m.profile);
    const int model = static_cast<int>(state.range(0));
    const auto count = [&](const cv::Mat& frame) {
        if (model == 1) return kw::detect_faces_dnn(frame, &m.net, kw::DNN_CONFIDENCE.load());
        if (model == 2) return kw::detect_faces_yunet(frame, &m.yunet, kw::YUNET_CONFIDENCE.load());
        return kw::detect_faces(frame, m.frontal);
    };
    int smallest = 0;
    for (auto _ : state) {
        smallest = 0;
        for (int width = 16; width <= 128 && smallest == 0; width += 2) {
            if (count(kw::test::small_faces_frame(width)) == 4) smallest = width;
        }
    }
    state.counters["smallest_px"] = smallest;
    state.SetLabel(model == 0 ? "Haar" : model == 1 ? "DNN" : "YuNet");
    kw::profile_face_cascade.reset();
}

void frame_sizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_detect_faces)->Apply(frame_sizes);
BENCHMARK(BM_three_detect_multiscale)->Apply(frame_sizes);
BENCHMARK(BM_detect_faces_dnn)->Apply(frame_sizes);
BENCHMARK(BM_detect_faces_yunet)->Apply(frame_sizes);
// The whole process's CPU time (OpenCV's workers included) at 1280x720.
BENCHMARK(BM_detect_faces)->Args({1280, 720})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/haar");
BENCHMARK(BM_detect_faces_dnn)->Args({1280, 720})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/dnn");
BENCHMARK(BM_detect_faces_yunet)->Args({1280, 720})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/yunet");
BENCHMARK(BM_yunet_forward_on_workers)->Args({1280, 720})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/yunet_forward_on_workers");
BENCHMARK(BM_smallest_face)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
