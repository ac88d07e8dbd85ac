#include "vision/camera.h"

#include "core/platform.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kw {
namespace {

class VideoCaptureCamera : public Capture {
public:
    explicit VideoCaptureCamera(cv::VideoCapture cap) : cap_(std::move(cap)) {}
    bool is_opened() const override { return cap_.isOpened(); }
    bool read(cv::Mat& frame) override { return cap_.read(frame) && !frame.empty(); }
    bool grab() override { return cap_.grab(); }
    bool retrieve(cv::Mat& frame) override { return cap_.retrieve(frame) && !frame.empty(); }
    double get(int property) const override { return cap_.get(property); }
    bool set(int property, double value) override { return cap_.set(property, value); }
    void release() override { cap_.release(); }

protected:
    cv::VideoCapture cap_;
};

// Monotonic seconds for pacing a file camera: a change of the wall clock
// must not make the video jump.
class MonotonicClock : public Clock {
public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

// A video file played like a live camera, paced by `clock` from the moment it
// was opened.
class FileCamera : public VideoCaptureCamera {
public:
    FileCamera(cv::VideoCapture cap, Clock& clock, bool decode_every_grab)
        : VideoCaptureCamera(std::move(cap)), clock_(clock), decode_every_grab_(decode_every_grab) {
        fps_ = cap_.get(cv::CAP_PROP_FPS);
        if (!(fps_ > 0 && fps_ < 1000)) fps_ = 25.0;
        // Motion-JPEG: hand out the compressed frames and decode them in
        // retrieve(), as a webcam's MJPEG stream is decoded.
        const int fourcc = static_cast<int>(cap_.get(cv::CAP_PROP_FOURCC));
        if (cap_.isOpened() && fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) {
            jpeg_packets_ = cap_.set(cv::CAP_PROP_FORMAT, -1);
        }
        start_ = clock_.now();
    }
    bool read(cv::Mat& frame) override { return grab() && retrieve(frame); }
    bool grab() override {
        if (!cap_.isOpened()) return false;
        decoded_.release();
        // The frame shown now is the latest whose time has come; frames before
        // it that nobody took are skipped. When that one was taken already,
        // wait for the next.
        const double elapsed = clock_.now() - start_;
        // A microsecond of slack: clock readings are not exact to the frame time.
        long long due = static_cast<long long>(elapsed * fps_ + 1e-6 * fps_);
        if (due < next_index_) due = next_index_;
        while (next_index_ < due) {
            if (!cap_.grab()) return false;
            ++next_index_;
        }
        clock_.sleep(start_ + static_cast<double>(due) / fps_ - clock_.now());
        if (!cap_.grab()) return false;
        ++next_index_;
        if (decode_every_grab_) return decode(decoded_);
        return true;
    }
    bool retrieve(cv::Mat& frame) override {
        if (decode_every_grab_) {
            if (decoded_.empty()) return false;
            decoded_.copyTo(frame);
            return true;
        }
        return decode(frame);
    }
    double get(int property) const override {
        if (property == cv::CAP_PROP_FPS) return fps_;
        return cap_.get(property);
    }
    // A file has the size it has; resolution requests are accepted and ignored.
    bool set(int, double) override { return false; }

private:
    bool decode(cv::Mat& frame) {
        if (!jpeg_packets_) return cap_.retrieve(frame) && !frame.empty();
        cv::Mat packet;
        if (!cap_.retrieve(packet) || packet.empty()) return false;
        frame = cv::imdecode(packet, cv::IMREAD_COLOR);
        return !frame.empty();
    }

    Clock& clock_;
    bool decode_every_grab_;
    bool jpeg_packets_ = false;
    cv::Mat decoded_;  // the grabbed frame, when grab() decodes
    double fps_ = 25.0;
    long long next_index_ = 0;
    double start_ = 0;
};

MonotonicClock g_monotonic_clock;

std::mutex g_mutex;
CameraOpener g_opener;

// OpenCV's own warnings while a camera is opened ("can't open camera by
// index", one per absent camera the settings window probes) say nothing the
// program does not say itself, in Japanese, and fill the log: they are kept
// out for the length of the open. Opens on several threads share one quiet
// spell; the level in force before the first is put back after the last.
std::mutex g_quiet_mutex;
int g_quiet_opens = 0;
cv::utils::logging::LogLevel g_level_before = cv::utils::logging::LOG_LEVEL_WARNING;

class QuietOpenCvLog {
public:
    QuietOpenCvLog() {
        std::lock_guard lock(g_quiet_mutex);
        if (g_quiet_opens++ == 0) {
            g_level_before = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
        }
    }
    ~QuietOpenCvLog() {
        std::lock_guard lock(g_quiet_mutex);
        if (--g_quiet_opens == 0) cv::utils::logging::setLogLevel(g_level_before);
    }
    QuietOpenCvLog(const QuietOpenCvLog&) = delete;
    QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;
};

}  // namespace

std::unique_ptr<Capture> open_device_camera(int index) {
#ifdef _WIN32
    const int backend = cv::CAP_DSHOW;
#else
    const int backend = cv::CAP_V4L2;
#endif
    return std::make_unique<VideoCaptureCamera>(cv::VideoCapture(index, backend));
}

std::unique_ptr<Capture> open_file_camera(int index, const std::string& directory, Clock* pacing,
                                          bool decode_every_grab) {
    namespace fs = std::filesystem;
    for (const char* ext : {".avi", ".mp4"}) {
        const fs::path file = fs::path(directory) / ("camera_" + std::to_string(index) + ext);
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) {
            return std::make_unique<FileCamera>(cv::VideoCapture(file.string(), cv::CAP_FFMPEG),
                                                pacing ? *pacing : g_monotonic_clock, decode_every_grab);
        }
    }
    return std::make_unique<VideoCaptureCamera>(cv::VideoCapture());
}

std::unique_ptr<Capture> open_camera(int index) {
    CameraOpener opener;
    {
        std::lock_guard lock(g_mutex);
        opener = g_opener;
    }
    const QuietOpenCvLog quiet;
    return opener ? opener(index) : open_device_camera(index);
}

void install_camera_opener(CameraOpener opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

}  // namespace kw
