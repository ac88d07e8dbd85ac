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
//
// BM_find_people and BM_people_model: the person detector alone, and the
// people model (YuNet, then the person detector on frames without a face) on
// the same frame with its faces and on an empty grey frame, where the person
// detector runs too. BM_smallest_person: the smallest height (pixels, steps of
// 4 from 16) at which the person detector counts a head-and-torso portrait
// pasted into a grey 1280x720 frame.

#include "tests/support/test_support.h"
#include "config/settings.h"
#include "vision/face_counter.h"
#include "vision/person_counter.h"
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
    cv::dnn::Net person;
    bool have_person = false;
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
        if (fs::exists(kResourceDir / "yolox_nano.onnx")) {
            x.person = kw::load_person_net(kResourceDir / "yolox_nano.onnx");
            x.have_person = true;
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

// range(2): 0 the frame of faces, 1 an empty grey frame.
cv::Mat people_bench_frame(const benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    return state.range(2) == 0 ? make_frame(w, h) : cv::Mat(h, w, CV_8UC3, cv::Scalar(128, 128, 128));
}

void BM_find_people(benchmark::State& state) {
    Models& m = models();
    if (!m.have_person) {
        state.SkipWithError("person detector file missing");
        return;
    }
    const cv::Mat frame = people_bench_frame(state);
    size_t count = 0;
    for (auto _ : state) {
        count = kw::find_people(frame, m.person, 0.4).size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["people"] = static_cast<double>(count);
    set_size_label(state);
}

// The person detector's forward pass spread over OpenCV's worker threads, for
// comparison with BM_find_people, which runs it on the calling thread.
void BM_person_forward_on_workers(benchmark::State& state) {
    Models& m = models();
    if (!m.have_person) {
        state.SkipWithError("person detector file missing");
        return;
    }
    const cv::Mat frame = people_bench_frame(state);
    size_t count = 0;
    for (auto _ : state) {
        const double r = kw::person_input_scale(frame.size());
        cv::Mat canvas(kw::PERSON_INPUT_SIDE, kw::PERSON_INPUT_SIDE, CV_8UC3, cv::Scalar(114, 114, 114));
        cv::Mat corner = canvas(cv::Rect(0, 0, static_cast<int>(frame.cols * r), static_cast<int>(frame.rows * r)));
        cv::resize(frame, corner, corner.size());
        m.person.setInput(cv::dnn::blobFromImage(canvas, 1.0, canvas.size(), cv::Scalar(), false, false));
        count = kw::decode_yolox_people(m.person.forward(), frame.size(), r, 0.4f).size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["people"] = static_cast<double>(count);
    set_size_label(state);
}

void BM_people_model(benchmark::State& state) {
    Models& m = models();
    if (!m.have_person || !m.have_yunet) {
        state.SkipWithError("YuNet or person detector file missing");
        return;
    }
    const cv::Mat frame = people_bench_frame(state);
    int count = 0;
    for (auto _ : state) {
        count = kw::find_with_people_model(frame, m.yunet, m.person, 0.8, 0.4).count;
        benchmark::DoNotOptimize(count);
    }
    state.counters["count"] = count;
    state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)) +
                   (state.range(2) == 0 ? " faces" : " empty"));
}

void BM_smallest_person(benchmark::State& state) {
    Models& m = models();
    if (!m.have_person) {
        state.SkipWithError("person detector file missing");
        return;
    }
    const cv::Mat portrait = cv::imread((kFacesDir / "officer_portrait.jpg").string(), cv::IMREAD_COLOR);
    int smallest = 0;
    for (auto _ : state) {
        smallest = 0;
        for (int height = 16; height <= 400 && smallest == 0; height += 4) {
            cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
            const cv::Size size(std::max(1, portrait.cols * height / portrait.rows), height);
            cv::Mat place = frame(cv::Rect(cv::Point(600, 300), size));
            cv::resize(portrait, place, size, 0, 0, cv::INTER_AREA);
            if (kw::find_people(frame, m.person, 0.4).size() == 1) smallest = height;
        }
    }
    state.counters["smallest_px"] = smallest;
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
BENCHMARK(BM_find_people)->Args({1280, 720, 0})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/person");
BENCHMARK(BM_person_forward_on_workers)->Args({1280, 720, 0})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/person_forward_on_workers");
BENCHMARK(BM_people_model)->Args({1280, 720, 0})->Args({1280, 720, 1})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Name("process_cpu/people");
BENCHMARK(BM_smallest_person)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
