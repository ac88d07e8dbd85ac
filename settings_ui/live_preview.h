#pragma once
// The settings window's live preview: on the UI thread, reads the chosen
// camera every PREVIEW_DELAY_MS and shows each frame in a label, scaled to
// 320x240 and marked with faces: for a neural model ("DNN", "YuNet") the
// faces its counter counts on the whole frame, each with its score; for the
// people model ("People") also the people its person detector counts on a
// frame without a face, each boxed in orange with its score, and the model's
// count as "People: {count}" under the faces'; for the cascades the faces the
// frontal cascade finds in the 320x240 image.

#include "vision/camera.h"

#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>

#include <QPointer>

#include <functional>

#include <memory>
#include <string>

class QLabel;
class QWidget;

namespace kw {

inline constexpr const char* PREVIEW_FAILED_TEXT = "カメラの起動に失敗しました。";
inline constexpr int PREVIEW_WIDTH = 320;
inline constexpr int PREVIEW_HEIGHT = 240;
inline constexpr int PREVIEW_DELAY_MS = 20;
// The colour of the people model's person boxes and count (BGR: orange).
inline const cv::Scalar PREVIEW_PERSON_COLOUR(0, 165, 255);

class LivePreview {
public:
    // `window` runs the preview's timer; `label` shows the frames. Both belong
    // to the settings window; the preview stops when either goes.
    LivePreview(QWidget* window, QLabel* label);
    ~LivePreview();
    LivePreview(const LivePreview&) = delete;
    LivePreview& operator=(const LivePreview&) = delete;

    // Loads the cascade, opens camera `index` and shows its first frame; the
    // label tells when the camera does not open.
    void start(int index);
    // Releases the camera shown and opens camera `index` in its place.
    void switch_camera(int index);
    // Lets go of the camera; the preview stops at its next step.
    void release();
    // The model whose faces are marked from the next frame on. A neural
    // model's network is loaded at its first frame; when it cannot be loaded
    // the preview says so once in the log and marks the cascade's faces.
    void set_model(const std::string& model) { model_ = model; }

private:
    // One preview step; schedules the next one only when it got as far as
    // showing a frame.
    void update_frame();
    bool capture_open() const { return cap_ && cap_->is_opened(); }

    QPointer<QWidget> window_;
    QPointer<QLabel> label_;
    std::unique_ptr<Capture> cap_;
    // Marks the faces of the neural model chosen on `small` (the frame scaled
    // to the preview); false when no neural model is chosen or usable.
    bool mark_neural_faces(const cv::Mat& frame, cv::Mat& small);
    // The network `net` of `model`, loaded by `load` at its first use; null
    // when it cannot be loaded (said once in the log, `failed` set).
    cv::dnn::Net* preview_net(std::unique_ptr<cv::dnn::Net>& net, bool& failed,
                              const std::function<cv::dnn::Net()>& load);

    cv::CascadeClassifier face_cascade_;
    std::string model_ = "Haar";
    std::unique_ptr<cv::dnn::Net> dnn_net_;
    std::unique_ptr<cv::dnn::Net> yunet_net_;
    std::unique_ptr<cv::dnn::Net> person_net_;
    bool dnn_failed_ = false;
    bool yunet_failed_ = false;
    bool person_failed_ = false;
};

}  // namespace kw
