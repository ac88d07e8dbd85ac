#include "settings_ui/live_preview.h"

#include "config/settings.h"
#include "core/log.h"
#include "core/resources.h"
#include "vision/face_counter.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kw {

LivePreview::LivePreview(QWidget* window, QLabel* label) : window_(window), label_(label) {}

LivePreview::~LivePreview() { release(); }

void LivePreview::start(int index) {
    if (!load_cascade(face_cascade_, resource_paths().face_cascade)) {
        print("警告: 顔検出カスケードを読み込めないため、プレビューでは顔を検出しません。");
    }
    cap_ = open_camera(index);
    if (!capture_open()) {
        label_->setText(QString::fromUtf8(PREVIEW_FAILED_TEXT));
        return;
    }
    update_frame();
}

void LivePreview::switch_camera(int index) {
    release();
    cap_ = open_camera(index);
    if (!capture_open() && label_) {
        label_->setText(QString::fromStdString("カメラ " + std::to_string(index) + " の起動に失敗"));
    }
}

void LivePreview::release() {
    if (capture_open()) cap_->release();
}

void LivePreview::update_frame() {
    if (!window_ || !label_) return;
    if (!capture_open()) return;
    cv::Mat frame;
    if (!cap_->read(frame) || frame.empty()) return;

    cv::Mat small;
    cv::resize(frame, small, cv::Size(PREVIEW_WIDTH, PREVIEW_HEIGHT));
    if (small.channels() == 1) cv::cvtColor(small, small, cv::COLOR_GRAY2BGR);
    cv::Mat gray;
    cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);

    const cv::Scalar green(0, 255, 0);
    if (!face_cascade_.empty()) {
        std::vector<cv::Rect> faces;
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
    const QImage image(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    label_->setPixmap(QPixmap::fromImage(image.copy()));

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
