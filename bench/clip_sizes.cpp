// Size and encoding cost of 30 s clips of real footage (people walking: the
// footage video played at 30 fps, scaled) at 640x480, 1280x720 and 1920x1080,
// written by the clip writer with x264's ultrafast, superfast and veryfast
// presets at CRF 23 under the size ceiling, with superfast and no ceiling (what
// the picture alone would make), and with cv::VideoWriter.
//
// The CPU figure is the whole process's CPU time while the clip is written
// (every encoder thread included), less that of decoding and scaling the same
// frames without writing them, per second of clip: the share of one core the
// writer takes at 30 fps.
//
// A first row per size gives what decoding the camera's Motion-JPEG frames
// costs at 30 fps (cv::imdecode of the frames encoded as the file camera's
// JPEGs are, quality 95), the other half of a recording's cost.
//
// Usage: clip_sizes [width [decode]]  (width 0 or none: all three sizes;
// "decode": only the decoding rows)
#include "tests/vision/clip_probe.h"
#include "vision/ffmpeg_clip_writer.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {
namespace fs = std::filesystem;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int FPS = 30;
constexpr int SECONDS = 30;

// Plays `footage` looped at 30 fps for 30 s, scaled to `size`, handing each
// frame and its time to `sink`; the CPU seconds it took.
double play(const fs::path& footage, cv::Size size, const std::function<void(const cv::Mat&, double)>& sink) {
    const double start = cpu_seconds();
    cv::VideoCapture in;
    cv::Mat frame, scaled;
    for (int i = 0; i < FPS * SECONDS + 1; ++i) {
        if (!in.isOpened() || !in.read(frame)) {
            in.open(footage.string());
            if (!in.read(frame)) return -1;
        }
        cv::resize(frame, scaled, size, 0, 0, cv::INTER_LINEAR);
        sink(scaled, static_cast<double>(i) / FPS);
    }
    return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const int only_width = argc > 1 ? std::atoi(argv[1]) : 0;
    const bool decode_only = argc > 2 && std::string(argv[2]) == "decode";
    const fs::path footage = KW_FOOTAGE_VIDEO;
    const fs::path dir = fs::path(KW_BINARY_DIR) / "bench-clip-sizes";
    fs::create_directories(dir);
    std::printf("%-9s %-34s %8s %9s %9s %8s\n", "camera", "writer", "MiB", "Mbit/s", "seconds", "CPU");
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
        if (only_width != 0 && size.width != only_width) continue;
        const std::string res = std::to_string(size.width) + "x" + std::to_string(size.height);
        const double base = play(footage, size, [](const cv::Mat&, double) {});
        if (base < 0) {
            std::printf("cannot read %s\n", footage.c_str());
            return 1;
        }
        {
            // 150 JPEGs of the footage at this size, decoded twice each:
            // 300 decodes, scaled to 30 a second.
            std::vector<std::vector<uchar>> jpegs;
            play(footage, size, [&](const cv::Mat& frame, double) {
                if (jpegs.size() < 150) {
                    jpegs.emplace_back();
                    cv::imencode(".jpg", frame, jpegs.back(), {cv::IMWRITE_JPEG_QUALITY, 95});
                }
            });
            const double start = cpu_seconds();
            cv::Mat out;
            for (int round = 0; round < 2; ++round) {
                for (const auto& j : jpegs) out = cv::imdecode(j, cv::IMREAD_COLOR);
            }
            const double per_frame = (cpu_seconds() - start) / (2.0 * static_cast<double>(jpegs.size()));
            std::printf("%-9s %-34s %8s %9s %9s %7.1f%%\n", res.c_str(), "MJPEG decode (the camera)", "", "", "",
                        100.0 * per_frame * FPS);
            std::fflush(stdout);
            if (decode_only) continue;
        }
        kw::ClipFormat format;
        format.fps = FPS;
        format.size = size;
        format.longest_seconds = SECONDS;
        struct Row {
            std::string name;
            std::function<std::unique_ptr<kw::ClipWriter>(const std::string&)> open;
        };
        std::vector<Row> rows;
        for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
            rows.push_back({std::string("x264 ") + preset + ", CRF 23, ceiling", [=](const std::string& path) {
                                return kw::open_ffmpeg_clip_writer(path, kw::CLIP_CODECS[0], format,
                                                                   kw::H264Settings{preset, 23, true});
                            }});
        }
        rows.push_back({"x264 superfast, CRF 23, x264 threads", [=](const std::string& path) {
                            return kw::open_ffmpeg_clip_writer(path, kw::CLIP_CODECS[0], format,
                                                               kw::H264Settings{"superfast", 23, true, 0});
                        }});
        rows.push_back({"x264 superfast, CRF 23, no ceiling", [=](const std::string& path) {
                            return kw::open_ffmpeg_clip_writer(path, kw::CLIP_CODECS[0], format,
                                                               kw::H264Settings{"superfast", 23, false});
                        }});
        rows.push_back({"cv::VideoWriter avc1 (before)", [=](const std::string& path) {
                            return kw::open_cv_clip_writer(path, kw::CLIP_CODECS[0], format);
                        }});
        for (const Row& row : rows) {
            const fs::path path = dir / (res + ".mp4");
            fs::remove(path);
            auto writer = row.open(path.string());
            if (!writer->is_opened()) {
                std::printf("%-9s %-34s did not open\n", res.c_str(), row.name.c_str());
                continue;
            }
            const double start = cpu_seconds();
            const double played =
                play(footage, size, [&](const cv::Mat& frame, double t) { writer->write(frame, t); });
            writer->release();
            const double cpu = cpu_seconds() - start - (played >= 0 ? base : 0);
            const kw::test::ClipProbe p = kw::test::probe_clip(path);
            const double mib = static_cast<double>(p.bytes) / (1024.0 * 1024.0);
            std::printf("%-9s %-34s %8.2f %9.2f %9.2f %7.1f%%\n", res.c_str(), row.name.c_str(), mib,
                        8.0 * static_cast<double>(p.bytes) / 1e6 / SECONDS, p.span, 100.0 * cpu / SECONDS);
            std::fflush(stdout);
            fs::remove(path);
        }
    }
    return 0;
}
