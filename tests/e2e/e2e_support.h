#pragma once
// Shared checks of the end-to-end tests.

#include "tests/e2e/desktop.h"

#include <opencv2/core.hpp>

#include <string>

namespace kw::e2e {

// Mean colour (B, G, R) of the tray icon's square in a screenshot.
cv::Scalar tray_icon_colour(const fs::path& screenshot, std::pair<int, int> centre);
bool icon_looks_on(const cv::Scalar& bgr);

// Lines the monitoring thread may print after the UI thread's closing line.
bool is_monitoring_thread_line(const std::string& line);

}  // namespace kw::e2e
