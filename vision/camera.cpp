#include "vision/camera.h"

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
    double get(int property) const override { return cap_.get(property); }
    bool set(int property, double value) override { return cap_.set(property, value); }
    void release() override { cap_.release(); }

protected:
    cv::VideoCapture cap_;
};

// A video file paced by a steady clock from the moment it was opened.
class FileCamera : public VideoCaptureCamera {
public:
    explicit FileCamera(cv::VideoCapture cap) : VideoCaptureCamera(std::move(cap)) {
        fps_ = cap_.get(cv::CAP_PROP_FPS);
        if (!(fps_ > 0 && fps_ < 1000)) fps_ = 25.0;
        start_ = std::chrono::steady_clock::now();
    }
    bool read(cv::Mat& frame) override {
        if (!cap_.isOpened()) return false;
        using namespace std::chrono;
        // The frame due next is the first whose time has not passed yet, but
        // never one before the next unread frame.
        const double elapsed = duration<double>(steady_clock::now() - start_).count();
        long long due = static_cast<long long>(elapsed * fps_);
        if (due < next_index_) due = next_index_;
        while (next_index_ < due) {
            if (!cap_.grab()) return false;
            ++next_index_;
        }
        const auto due_time = start_ + duration_cast<steady_clock::duration>(
                                           duration<double>(static_cast<double>(due) / fps_));
        std::this_thread::sleep_until(due_time);
        if (!cap_.read(frame) || frame.empty()) return false;
        ++next_index_;
        return true;
    }
    double get(int property) const override {
        if (property == cv::CAP_PROP_FPS) return fps_;
        return cap_.get(property);
    }
    // A file has the size it has; resolution requests are accepted and ignored.
    bool set(int, double) override { return false; }

private:
    double fps_ = 25.0;
    long long next_index_ = 0;
    std::chrono::steady_clock::time_point start_;
};

std::mutex g_mutex;
CameraOpener g_opener;

}  // namespace

std::unique_ptr<Capture> open_device_camera(int index) {
#ifdef _WIN32
    const int backend = cv::CAP_DSHOW;
#else
    const int backend = cv::CAP_V4L2;
#endif
    return std::make_unique<VideoCaptureCamera>(cv::VideoCapture(index, backend));
}

std::unique_ptr<Capture> open_file_camera(int index, const std::string& directory) {
    namespace fs = std::filesystem;
    for (const char* ext : {".avi", ".mp4"}) {
        const fs::path file = fs::path(directory) / ("camera_" + std::to_string(index) + ext);
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) {
            return std::make_unique<FileCamera>(cv::VideoCapture(file.string(), cv::CAP_FFMPEG));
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
    return opener ? opener(index) : open_device_camera(index);
}

void install_camera_opener(CameraOpener opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

}  // namespace kw
