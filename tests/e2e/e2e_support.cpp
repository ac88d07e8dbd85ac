#include "tests/e2e/e2e_support.h"

#include <opencv2/imgcodecs.hpp>

namespace kw::e2e {

cv::Scalar tray_icon_colour(const fs::path& screenshot, std::pair<int, int> centre) {
    const cv::Mat img = cv::imread(screenshot.string());
    if (img.empty()) return cv::Scalar(-1, -1, -1);
    const cv::Rect box = cv::Rect(centre.first - 8, centre.second - 8, 16, 16) & cv::Rect(0, 0, img.cols, img.rows);
    return cv::mean(img(box));
}

bool icon_looks_on(const cv::Scalar& bgr) { return bgr[1] - bgr[2] > 30; }

bool is_monitoring_thread_line(const std::string& line) {
    return line == "監視スレッドを終了します。" || line == "カメラを解放しました。" || line.empty();
}

}  // namespace kw::e2e
