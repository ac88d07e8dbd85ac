/*
 * Runs a self-renewing loop on the UI thread: a step reads one camera frame, shrinks it, draws the
 * detections on the small copy, puts that in the label and arms a one-shot timer for the next
 * step. The neural model is tried first, and the cascade marks faces when none is chosen or its
 * network did not load. Networks and failure flags are kept for the object's lifetime, so going
 * back to a model does not load it again. start() comes first, since it loads the cascade and
 * makes the first step.
 */
#include "settings_ui/live_preview.h"

#include "config/settings.h"
#include "core/log.h"
#include "core/resources.h"
#include "vision/face_counter.h"
#include "vision/person_counter.h"
#include "vision/yunet_counter.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw {
namespace {

// A score with two decimals and a dot, whatever the locale.
std::string format_score(float score) {
    // Rounding to whole hundredths comes first, and adding 100 keeps a leading zero: 0.057 gives
    // 6, then "106" cut to "06", so "0.06".
    const int hundredths = static_cast<int>(std::lround(score * 100.0f));
    const std::string digits = std::to_string(100 + hundredths % 100).substr(1);
    return std::to_string(hundredths / 100) + "." + digits;
}

}  // namespace

LivePreview::LivePreview(QWidget* window, QLabel* label) : window_(window), label_(label) {}

LivePreview::~LivePreview() { release(); }

void LivePreview::start(int index) {
    // A missing cascade is only a warning, because the neural models can still mark faces without
    // it.
    if (!load_cascade(face_cascade_, resource_paths().face_cascade)) {
        print("警告: 顔検出カスケードを読み込めないため、プレビューでは顔を検出しません。");
    }
    cap_ = open_camera(index);
    if (!capture_open()) {
        label_->setText(QString::fromUtf8(PREVIEW_FAILED_TEXT));
        return;
    }
    // The first step runs directly, not from the timer, so an exception in it reaches the caller
    // of start().
    update_frame();
}

void LivePreview::switch_camera(int index) {
    // The old camera is let go before the new one is opened, so picking the same index again does
    // not compete with our own capture.
    release();
    cap_ = open_camera(index);
    if (!capture_open() && label_) {
        label_->setText(QString::fromStdString("カメラ " + std::to_string(index) + " の起動に失敗"));
    }
}

void LivePreview::release() {
    if (capture_open()) cap_->release();
}

cv::dnn::Net* LivePreview::preview_net(std::unique_ptr<cv::dnn::Net>& net, bool& failed,
                                       const std::function<cv::dnn::Net()>& load) {
    // The flag outlasts the frame: without it a broken model file would be read and logged again
    // at every step.
    if (failed) return nullptr;
    if (!net) {
        try {
            net = std::make_unique<cv::dnn::Net>(load());
        } catch (const std::exception& e) {
            failed = true;
            print("警告: " + model_ + "モデルを読み込めないため、プレビューでは顔検出カスケードの結果を表示します: " +
                  single_line(e.what()));
            return nullptr;
        }
    }
    return net.get();
}

bool LivePreview::mark_neural_faces(const cv::Mat& frame, cv::Mat& small) {
    const bool people = model_ == "People";
    const bool yunet = model_ == "YuNet" || people;
    if (!yunet && model_ != "DNN") return false;
    const ResourcePaths& paths = resource_paths();
    cv::dnn::Net* net = yunet ? preview_net(yunet_net_, yunet_failed_, [&] { return load_yunet_net(paths.yunet); })
                              : preview_net(dnn_net_, dnn_failed_,
                                            [&] { return load_dnn_net(paths.prototxt, paths.caffemodel); });
    cv::dnn::Net* person = nullptr;
    // "People" needs both networks, so the person network is not loaded when YuNet's has failed;
    // with either one missing, the cascade takes over.
    if (people && net) person = preview_net(person_net_, person_failed_, [&] { return load_person_net(paths.person); });
    if (!net || (people && !person)) return false;
    // The counter's own detections on the whole frame, at the live thresholds.
    PeopleModelFinding found;
    if (people) {
        found = find_with_people_model(frame, *net, *person, YUNET_CONFIDENCE.load(), PERSON_CONFIDENCE.load());
    } else {
        found.faces = yunet ? find_faces_yunet(frame, *net, YUNET_CONFIDENCE.load())
                            : find_faces_dnn(frame, *net, DNN_CONFIDENCE.load());
    }
    // The axes scale separately because the preview does not keep the frame's proportions. For a
    // 1280x720 frame sx is 0.25 and sy is 1/3, so a corner at (400, 300) lands on (100, 100).
    const float sx = static_cast<float>(small.cols) / frame.cols;
    const float sy = static_cast<float>(small.rows) / frame.rows;
    const auto mark = [&](const FaceDetection& d, const cv::Scalar& colour) {
        const cv::Point top_left(cvRound(d.box.x * sx), cvRound(d.box.y * sy));
        const cv::Point bottom_right(cvRound((d.box.x + d.box.width) * sx), cvRound((d.box.y + d.box.height) * sy));
        cv::rectangle(small, top_left, bottom_right, colour, 2);
        // The score sits 4 pixels above the box, or below it when the top edge is too near the
        // image's border: a top at 40 puts the text at 36, a top at 10 puts it 12 under the bottom
        // edge.
        const int text_y = top_left.y > 14 ? top_left.y - 4 : bottom_right.y + 12;
        cv::putText(small, format_score(d.score), cv::Point(top_left.x, text_y), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                    colour, 1);
    };
    const cv::Scalar green(0, 255, 0);
    for (const FaceDetection& f : found.faces) mark(f, green);
    for (const FaceDetection& p : found.people) mark(p, PREVIEW_PERSON_COLOUR);
    cv::putText(small, "Faces: " + std::to_string(found.faces.size()), cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX,
                0.7, green, 2, cv::LINE_AA);
    if (people) {
        cv::putText(small, "People: " + std::to_string(found.count), cv::Point(10, 48), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    PREVIEW_PERSON_COLOUR, 2, cv::LINE_AA);
    }
    return true;
}

void LivePreview::update_frame() {
    if (!window_ || !label_) return;
    if (!capture_open()) return;
    cv::Mat frame;
    // Returning before the timer is armed ends the loop, so one failed read stops the preview.
    if (!cap_->read(frame) || frame.empty()) return;
    if (frame.channels() == 1) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);

    cv::Mat small;
    cv::resize(frame, small, cv::Size(PREVIEW_WIDTH, PREVIEW_HEIGHT));
    cv::Mat gray;
    // Taken before anything is drawn, so the cascade does not see the marks.
    cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);

    const cv::Scalar green(0, 255, 0);
    if (mark_neural_faces(frame, small)) {
        // marked
    } else if (!face_cascade_.empty()) {
        std::vector<cv::Rect> faces;
        // This size counts in pixels of the 320x240 image, not of the camera's frame.
        const int min_size = FACE_MIN_SIZE.load();
        face_cascade_.detectMultiScale(gray, faces, FACE_SCALE_FACTOR.load(), FACE_MIN_NEIGHBORS.load(), 0,
                                       cv::Size(min_size, min_size));
        for (const cv::Rect& r : faces) {
            cv::rectangle(small, cv::Point(r.x, r.y), cv::Point(r.x + r.width, r.y + r.height), green, 2);
        }
        cv::putText(small, "Faces: " + std::to_string(faces.size()), cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX,
                    0.7, green, 2, cv::LINE_AA);
    }

    cv::Mat rgb;
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    // The QImage only borrows rgb's pixels, with its row stride; copy() gives the pixmap's source
    // its own memory before rgb goes out of scope.
    const QImage image(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    label_->setPixmap(QPixmap::fromImage(image.copy()));

    // Armed after the work is done, so steps cannot overlap and the real interval is the delay
    // plus the processing time. The window is the timer's context, so its destruction cancels the
    // call; this object must outlive the window or a pending step would use a dangling pointer.
    QTimer::singleShot(PREVIEW_DELAY_MS, Qt::PreciseTimer, window_.data(), [this] {
        try {
            update_frame();
        } catch (const std::exception& e) {
            // A library failure ends this preview; the window stays usable.
            print_error(std::string("プレビューエラー: ") + e.what());
        }
    });
}

}  // namespace kw
