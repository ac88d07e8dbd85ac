#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Waits until `pid` holds exactly `expected` handles on `file`.
bool wait_handles(int pid, const fs::path& file, int expected, std::chrono::milliseconds timeout) {
    const auto end = SteadyClock::now() + timeout;
    while (SteadyClock::now() < end) {
        if (open_handles(pid, file) == expected) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(SettingsE2E, OpensWhileMonitoringShowsFourTabsSendsATestPostAndCancels) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // Long enough that the camera never runs out while the window is open.
    ASSERT_GT(write_looped_video(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi", 3), 0);
    const fs::path camera = app.workdir() / "camera_0.avi";
    app.write_config(config_with_webhook(server.url("/api/webhooks/5/settings-token")));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();
    EXPECT_TRUE(wait_handles(app.pid(), camera, 1, 5s)) << "the monitoring loop holds the camera";

    ASSERT_TRUE(desktop.choose_tray_item(6));
    ASSERT_TRUE(app.wait_for_log("設定画面を開きます。監視を一時停止します...", 10s)) << app.log();
    const std::string window = desktop.wait_for_window("^設定$", 20s);
    ASSERT_FALSE(window.empty()) << app.log();
    const auto window_shown = SteadyClock::now();
    std::this_thread::sleep_for(1500ms);  // a few preview frames
    const auto geometry = window_geometry(desktop, window);
    ASSERT_TRUE(geometry);
    // The reported position can be a title bar's height off: search from above it.
    const cv::Rect search(geometry->x, geometry->y - 40, geometry->width, geometry->height + 40);
    // The preview's own capture starts the video again: an empty room first.
    const int green_empty_room = count_mark_pixels(desktop.screenshot("preview-empty-room"), search);
    // Only the preview's capture is open: the monitoring loop let go of its own.
    EXPECT_EQ(open_handles(app.pid(), camera), 1);

    // Once the person is in view (from 9.5 s of the video), the preview marks
    // the face with a green box beside its green count.
    std::this_thread::sleep_until(window_shown + 13s);
    const int green_person = count_mark_pixels(desktop.screenshot("preview-person"), search);
    EXPECT_GT(green_person, green_empty_room + 100) << "no face box in the preview";

    // The four tabs, one screenshot each, chosen by clicking their titles.
    const auto tabs = find_tab_centres(desktop.screenshot("tab-bar"), search, 4);
    ASSERT_EQ(tabs.size(), 4u) << "tab titles not found near " << search.x << "," << search.y << " " << search.width << "x" << search.height;
    for (int tab = 1; tab <= 4; ++tab) {
        const auto [x, y] = tabs[tab - 1];
        desktop.xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        std::this_thread::sleep_for(600ms);
        desktop.screenshot("tab-" + std::to_string(tab));
    }

    // The Discord tab is showing: click into the URL field, Tab to the test
    // button, press it.
    const fs::path shot = desktop.screenshot("discord-tab");
    const auto field = find_text_field(shot, search);
    ASSERT_TRUE(field) << "no URL field found on the Discord tab";
    desktop.xdotool({"mousemove", std::to_string(field->first), std::to_string(field->second), "click", "1"});
    std::this_thread::sleep_for(300ms);
    desktop.key("Tab");
    desktop.key("space");
    const std::string success = desktop.wait_for_window("成功", 20s);
    if (success.empty()) desktop.screenshot("no-success-box");
    ASSERT_FALSE(success.empty()) << "clicked " << field->first << "," << field->second << "\n" << app.log();
    desktop.screenshot("test-post-success");
    ASSERT_EQ(server.request_count(), 1u);
    const auto parts = server.requests()[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].filename, "test_snapshot.jpg");
    EXPECT_FALSE(kw::test::decode_image(parts[1].body).empty());
    desktop.key_to_window(success, "Return");
    ASSERT_TRUE(desktop.wait_window_gone("成功", 10s));

    // The window's close button cancels.
    desktop.close_window(window);
    ASSERT_TRUE(app.wait_for_log("設定画面を閉じました。監視を再開します...", 10s)) << app.log();
    const std::string log = app.log();
    const auto cancel = log.find("設定変更はキャンセルされました。");
    ASSERT_NE(cancel, std::string::npos) << log;
    EXPECT_LT(cancel, log.find("設定画面を閉じました。監視を再開します..."));
    EXPECT_TRUE(desktop.wait_window_gone("^設定$", 5s));

    // Monitoring resumes with its own capture.
    const auto end = SteadyClock::now() + 15s;
    while (SteadyClock::now() < end && count_of(app.log(), "監視カメラを起動しました。") < 2) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(count_of(app.log(), "監視カメラを起動しました。"), 2u) << app.log();
    EXPECT_EQ(app.log().find("settings-token"), std::string::npos);

    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
