#pragma once
// The camera opener: camera index -> capture. The program installs the real
// one (DirectShow on Windows, V4L2 on Linux) or the video-file one of
// kestrelwatch-filecam; tests install scripted ones.

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kw {

class Clock;

class Capture {
public:
    virtual ~Capture() = default;
    virtual bool is_opened() const = 0;
    // One frame into `frame`; false when none could be had. Same as grab()
    // followed by retrieve().
    virtual bool read(cv::Mat& frame) = 0;
    // Takes the next frame off the camera without decoding it (as
    // cv::VideoCapture::grab); false when none could be had.
    virtual bool grab() = 0;
    // Decodes the frame taken by the last grab() into `frame` (as
    // cv::VideoCapture::retrieve); false when it gives no image.
    virtual bool retrieve(cv::Mat& frame) = 0;
    // cv::CAP_PROP_* property, as cv::VideoCapture::get.
    virtual double get(int property) const = 0;
    virtual bool set(int property, double value) = 0;
    virtual void release() = 0;
};

using CameraOpener = std::function<std::unique_ptr<Capture>(int index)>;

// The installed opener; starts as the real device opener. OpenCV's own
// warnings are kept out of the log while it opens the camera.
std::unique_ptr<Capture> open_camera(int index);
void install_camera_opener(CameraOpener opener);  // empty restores the device opener

// cv::VideoCapture on a device index with the platform's camera backend.
std::unique_ptr<Capture> open_device_camera(int index);

// Serves camera N from "camera_N.avi" or "camera_N.mp4" in `directory`, played
// like a live camera: a read waits for the next frame's time at the file's frame
// rate, frames whose time passed unread are skipped, and reads fail after the
// last frame. The file's frame rate is reported as CAP_PROP_FPS. `pacing`
// keeps the time (a monotonic clock when null).
// A Motion-JPEG file is served as an MJPEG webcam serves its frames: grab()
// takes the next JPEG without decoding it and retrieve() decodes it. With
// `decode_every_grab`, grab() decodes as well (what reading every frame costs).
// Other files are decoded in grab().
std::unique_ptr<Capture> open_file_camera(int index, const std::string& directory = ".", Clock* pacing = nullptr,
                                          bool decode_every_grab = false);

}  // namespace kw
