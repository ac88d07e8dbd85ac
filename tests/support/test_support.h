#pragma once
// The test helpers for vision/ and the floors above it: scripted cameras and
// frames (OpenCV), on top of the plain part in core_support.h.

#include "tests/support/core_support.h"
#include "vision/camera.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kw::test {

// A camera that plays a script of frames. Each read (or grab) takes the next
// entry; an empty Mat in the script is a failed read; after the script the
// last frame repeats (or reads fail when `fail_after_end`). `fails_while`, when
// set, makes every read and grab fail while it returns true.
class ScriptedCamera : public Capture {
public:
    struct Shared {
        std::mutex mutex;
        int opens = 0;
        int open_captures = 0;  // opened and not yet released
        std::vector<std::pair<int, double>> sets;
        int grabs = 0;    // frames taken off the camera (read or grab)
        int decodes = 0;  // frames decoded (read or retrieve)
        std::function<bool()> fails_while;
    };
    ScriptedCamera(std::shared_ptr<Shared> shared, std::vector<cv::Mat> frames, double fps,
                   bool opened, bool fail_after_end);
    ~ScriptedCamera() override;
    bool is_opened() const override { return opened_; }
    bool read(cv::Mat& frame) override;
    bool grab() override;
    bool retrieve(cv::Mat& frame) override;
    double get(int property) const override;
    bool set(int property, double value) override;
    void release() override;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<cv::Mat> frames_;
    size_t next_ = 0;
    double fps_;
    bool opened_;
    bool fail_after_end_;
    cv::Size size_;
    cv::Mat grabbed_;
};

// Builds an opener that serves scripted cameras at the given indices.
struct ScriptedCameraRig {
    std::shared_ptr<ScriptedCamera::Shared> shared = std::make_shared<ScriptedCamera::Shared>();
    // index -> frames; indices not present never open.
    std::function<std::vector<cv::Mat>(int index)> frames_for;
    std::function<bool(int index)> opens_at = [](int) { return true; };
    double fps = 30.0;
    bool fail_after_end = false;
    CameraOpener opener();
    int open_captures() const;
    int opens() const;
    int grabs() const;
    int decodes() const;
};

// Real footage of people walking through a hall, seen from above and far off,
// whose faces a face detector rarely finds: OpenCV's sample video vtest.avi
// (768x576, 10 fps, KW_FOOTAGE_VIDEO); empty when it is not installed.
std::filesystem::path walkers_video();

// A frame of that video every 3 s, scaled to 1280x720 (27 frames); empty
// when the video is not there.
std::vector<cv::Mat> walkers_frames();

// An encoded image received in a post (a JPEG part), decoded; empty when it
// does not decode.
cv::Mat decode_image(const std::string& bytes);

// A solid BGR frame.
cv::Mat solid_frame(int width, int height, cv::Scalar colour = cv::Scalar(40, 80, 120));

// Four faces of the repository's photos (astronaut, officer, bearded man,
// young man with glasses) pasted side by side into a grey 1280x720 frame, each
// scaled so that the frontal cascade's box around it is `face_width` pixels
// wide: people across the room, as a desk webcam sees them.
cv::Mat small_faces_frame(int face_width);

// The core seams' fakes (CoreSeamsFixture), and the camera opener put back
// to the real one afterwards.
class SeamsFixture : public CoreSeamsFixture {
protected:
    void TearDown() override;
};

}  // namespace kw::test
