#pragma once
// Shared checks of the end-to-end tests.

#include "tests/e2e/desktop.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kw::e2e {

// Mean colour (B, G, R) of the tray icon's square in a screenshot.
cv::Scalar tray_icon_colour(const fs::path& screenshot, std::pair<int, int> centre);
bool icon_looks_on(const cv::Scalar& bgr);

// Lines the monitoring thread may print after the UI thread's closing line.
bool is_monitoring_thread_line(const std::string& line);

}  // namespace kw::e2e

namespace kw::e2e {

// The shared test videos.
fs::path shared_video(const std::string& name);

// Writes an MJPG AVI at `path` made of the frames of `source` played `loops`
// times, each frame resized to `size` (empty: unchanged), at `fps` (0: the
// source's rate). Returns the number of frames written.
int write_looped_video(const fs::path& source, const fs::path& path, int loops, cv::Size size = {},
                       double fps = 0);

// Centre of the widest run of pure white pixels (a text field) inside `area`
// of a screenshot; nullopt when none is at least `min_width` wide.
std::optional<std::pair<int, int>> find_text_field(const fs::path& screenshot, cv::Rect area, int min_width = 150);

// A window's position and size on screen.
std::optional<cv::Rect> window_geometry(const VirtualDesktop& desktop, const std::string& window);

}  // namespace kw::e2e

namespace kw::e2e {
// How many open file descriptors of process `pid` point at `file`.
int open_handles(int pid, const fs::path& file);
}  // namespace kw::e2e

namespace kw::e2e {
// Centres of the `tabs` tab titles of a tab bar inside `area` of a screenshot,
// found by the border lines between the titles; empty when not found.
std::vector<std::pair<int, int>> find_tab_centres(const fs::path& screenshot, cv::Rect area, int tabs);
}  // namespace kw::e2e

namespace kw::e2e {

// One end-to-end run: the test's artifacts folder, a loopback webhook server,
// a virtual desktop and one copy of the program in a fresh working directory.
struct E2ESession {
    explicit E2ESession(const std::string& program = "kestrelwatch-filecam");
    fs::path artifacts;
    kw::test::HttpTestServer server;
    VirtualDesktop desktop;
    AppUnderTest app;
    // Gives the program its camera, the shared video `video` played `loops`
    // times as camera_0.avi, and a config whose webhook is the test server's
    // `webhook_path`. False when the video could not be written.
    bool prepare(const std::string& video, int loops, const std::string& webhook_path);
    // Starts the program; true once its tray icon has docked.
    bool start();
    // Chooses 終了 in the tray menu; the exit status, or -1 when it did not end.
    int quit();

    // Ends the program by `how` (END_BY_QUIT_ITEM, END_BY_DISPLAY_LOSS or a
    // signal) and checks how it ended: gone within `within` of the ask, with
    // `status`; unless it was SIGKILL, the run's log names the end and closes
    // with its last line, and the lock is released.
    ::testing::AssertionResult end_and_check(int how, int status, std::chrono::milliseconds within);
};

// How end_and_check ends the program besides a signal.
constexpr int END_BY_QUIT_ITEM = 0;
constexpr int END_BY_DISPLAY_LOSS = -1;

// The log of the latest run: everything after the last start banner.
std::string latest_run(const std::string& log);
// Waits until the log holds `text` past its first `from` bytes: a line of the
// run started after the log was that long, where AppUnderTest::wait_for_log
// also finds the same line of an earlier run in the same folder.
bool wait_for_log_after(const AppUnderTest& app, size_t from, const std::string& text,
                        std::chrono::milliseconds timeout);

// Starts a one-minute recording from the tray: the prompt answered with 1 and
// the start box closed.
::testing::AssertionResult start_recording(const VirtualDesktop& desktop, const AppUnderTest& app,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts the program with `model` as its counter (the default one when empty)
// and absence mode chosen in the tray; true once the camera has opened.
bool start_absence(E2ESession& session, const std::string& model = "");
// What the shared video arrive_leave.avi, played from `video_start`, comes to
// in absence mode: once it has all played, exactly one post, the arrival
// "**不在監視**\n人物を検知(1人)" with its snapshot.jpg, and the count
// confirmed from 0 to 1. The post's parts; empty when there was no one post.
std::vector<kw::test::MultipartPart> expect_one_arrival_report(E2ESession& session,
                                                               std::chrono::steady_clock::time_point video_start);

}  // namespace kw::e2e

namespace kw::e2e {
// Chooses the tray's snapshot item and waits for its outcome box: the box's
// window id and whether it is the error box, or "" when no box came.
std::pair<std::string, bool> snapshot_outcome(const VirtualDesktop& desktop, std::chrono::milliseconds timeout);
}  // namespace kw::e2e

namespace kw::e2e {
// Pixels of the preview's mark colour (pure green boxes and text) inside `area`.
int count_mark_pixels(const fs::path& screenshot, cv::Rect area);
}  // namespace kw::e2e
