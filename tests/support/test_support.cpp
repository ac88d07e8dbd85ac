#include "tests/support/test_support.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kw::test {

ScriptedCamera::ScriptedCamera(std::shared_ptr<Shared> shared, std::vector<cv::Mat> frames, double fps,
                               bool opened, bool fail_after_end)
    : shared_(std::move(shared)), frames_(std::move(frames)), fps_(fps), opened_(opened),
      fail_after_end_(fail_after_end) {
    std::lock_guard lock(shared_->mutex);
    shared_->opens++;
    if (opened_) shared_->open_captures++;
    for (const auto& f : frames_) {
        if (!f.empty()) {
            size_ = f.size();
            break;
        }
    }
}

ScriptedCamera::~ScriptedCamera() { release(); }

bool ScriptedCamera::read(cv::Mat& frame) {
    return grab() && retrieve(frame);
}

bool ScriptedCamera::grab() {
    grabbed_.release();
    if (!opened_) return false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->fails_while && shared_->fails_while()) return false;
        shared_->grabs++;
    }
    if (frames_.empty()) return false;
    if (next_ >= frames_.size()) {
        if (fail_after_end_) return false;
        next_ = frames_.size() - 1;
    }
    grabbed_ = frames_[next_++];
    return !grabbed_.empty();
}

bool ScriptedCamera::retrieve(cv::Mat& frame) {
    if (grabbed_.empty()) return false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->decodes++;
    }
    frame = grabbed_.clone();
    return true;
}

double ScriptedCamera::get(int property) const {
    switch (property) {
        case cv::CAP_PROP_FPS: return fps_;
        case cv::CAP_PROP_FRAME_WIDTH: return size_.width;
        case cv::CAP_PROP_FRAME_HEIGHT: return size_.height;
        default: return 0;
    }
}

bool ScriptedCamera::set(int property, double value) {
    std::lock_guard lock(shared_->mutex);
    shared_->sets.emplace_back(property, value);
    return true;
}

void ScriptedCamera::release() {
    if (!opened_) return;
    opened_ = false;
    std::lock_guard lock(shared_->mutex);
    shared_->open_captures--;
}

CameraOpener ScriptedCameraRig::opener() {
    return [this](int index) -> std::unique_ptr<Capture> {
        const bool ok = opens_at(index);
        std::vector<cv::Mat> frames = (ok && frames_for) ? frames_for(index) : std::vector<cv::Mat>{};
        return std::make_unique<ScriptedCamera>(shared, std::move(frames), fps, ok, fail_after_end);
    };
}

int ScriptedCameraRig::open_captures() const {
    std::lock_guard lock(shared->mutex);
    return shared->open_captures;
}

int ScriptedCameraRig::opens() const {
    std::lock_guard lock(shared->mutex);
    return shared->opens;
}

int ScriptedCameraRig::grabs() const {
    std::lock_guard lock(shared->mutex);
    return shared->grabs;
}

int ScriptedCameraRig::decodes() const {
    std::lock_guard lock(shared->mutex);
    return shared->decodes;
}

cv::Mat decode_image(const std::string& bytes) {
    return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
}

cv::Mat solid_frame(int width, int height, cv::Scalar colour) {
    return cv::Mat(height, width, CV_8UC3, colour);
}

cv::Mat small_faces_frame(int face_width) {
    cv::CascadeClassifier frontal((build_resource_dir() / "haarcascade_frontalface_default.xml").string());
    if (frontal.empty()) throw std::runtime_error("frontal cascade missing from the build's resources");
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    int x = 120;
    for (const char* name : {"astronaut_portrait.png", "officer_portrait.jpg", "man_closeup_outdoor.jpg",
                             "closeup_glasses.png"}) {
        const cv::Mat photo = cv::imread((testdata_dir() / "faces" / name).string(), cv::IMREAD_COLOR);
        if (photo.empty()) throw std::runtime_error(std::string("photo missing: ") + name);
        cv::Mat gray;
        cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
        std::vector<cv::Rect> faces;
        frontal.detectMultiScale(gray, faces, 1.1, 3, 0, cv::Size(30, 30));
        if (faces.empty()) throw std::runtime_error(std::string("no face found in ") + name);
        // The largest box is the face; it goes in with a margin of half its side.
        const cv::Rect face = *std::max_element(faces.begin(), faces.end(),
                                                [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
        const cv::Rect around =
            cv::Rect(face.x - face.width / 2, face.y - face.height / 2, 2 * face.width, 2 * face.height) &
            cv::Rect(0, 0, photo.cols, photo.rows);
        const double scale = static_cast<double>(face_width) / face.width;
        cv::Mat patch;
        cv::resize(photo(around), patch, cv::Size(), scale, scale, cv::INTER_AREA);
        patch.copyTo(frame(cv::Rect(x, 300, patch.cols, patch.rows)));
        x += 280;
    }
    return frame;
}

void SeamsFixture::TearDown() {
    CoreSeamsFixture::TearDown();
    install_camera_opener({});
}

}  // namespace kw::test

namespace kw::test {

std::filesystem::path walkers_video() {
    const std::filesystem::path video = KW_FOOTAGE_VIDEO;
    std::error_code ec;
    return !video.empty() && std::filesystem::is_regular_file(video, ec) ? video : std::filesystem::path();
}

std::vector<cv::Mat> walkers_frames() {
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> out;
        if (walkers_video().empty()) return out;
        cv::VideoCapture in(walkers_video().string());
        const int step = static_cast<int>(std::lround(3 * in.get(cv::CAP_PROP_FPS)));
        cv::Mat frame;
        for (int i = 0; step > 0 && in.read(frame); ++i) {
            if (i % step != 0) continue;
            cv::Mat scaled;
            cv::resize(frame, scaled, cv::Size(1280, 720));
            out.push_back(scaled);
        }
        return out;
    }();
    return frames;
}

}  // namespace kw::test
