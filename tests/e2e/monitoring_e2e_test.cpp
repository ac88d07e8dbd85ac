#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The shared video: an empty room, one person in view from about 9.5 s to 28 s,
// then the empty room again until 40 s.
TEST(MonitoringE2E, AbsenceModeReportsTheArrivalOnceAndQuitsWhileMonitoring) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    ASSERT_TRUE(start_absence(session)) << app.log();
    const auto video_start = SteadyClock::now();

    // While the person is in view, the menu's first line shows the count.
    std::this_thread::sleep_until(video_start + 18s);
    ASSERT_TRUE(desktop.open_tray_menu());
    desktop.screenshot("menu-person-in-view");
    desktop.key("Escape");

    const auto parts = expect_one_arrival_report(session, video_start);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "content");
    const cv::Mat snapshot = kw::test::decode_image(parts[1].body);
    ASSERT_FALSE(snapshot.empty());
    EXPECT_EQ(snapshot.size(), cv::Size(640, 480));
    cv::imwrite((artifacts / "report-snapshot.jpg").string(), snapshot);
    std::ofstream(artifacts / "report-content.txt", std::ios::binary) << parts[0].body;
    EXPECT_EQ(app.log().find("e2e-token"), std::string::npos);

    ASSERT_TRUE(app.running());
    EXPECT_EQ(session.quit(), 0);
    EXPECT_TRUE(app.wait_for_log("アプリケーションを終了します。", 1s));
}

// The same scenario with the YuNet counter: chosen in config.json, its network
// loaded when monitoring starts, the arrival reported once.
TEST(MonitoringE2E, AbsenceModeWithYuNetReportsTheArrival) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    ASSERT_TRUE(start_absence(session, "YuNet")) << app.log();
    const auto video_start = SteadyClock::now();
    EXPECT_NE(app.log().find("YuNetモデルの読み込み完了。"), std::string::npos) << app.log();

    ASSERT_EQ(expect_one_arrival_report(session, video_start).size(), 2u);
    EXPECT_EQ(app.log().find("Haarモデルにフォールバック"), std::string::npos) << app.log();

    ASSERT_TRUE(app.running());
    EXPECT_EQ(session.quit(), 0);
}

// The camera's video ends, like a camera unplugged; a new video put in its
// place is picked up without the user doing anything, and the arrival in it is
// reported.
TEST(MonitoringE2E, CameraThatStopsDeliveringIsOpenedAgainAndItsNewVideoIsWatched) {
    const std::string FAILED = "カメラからフレームを取得できませんでした。";
    const std::string REOPEN = "カメラから5秒間フレームを取得できなかったため、カメラを開き直します。";
    const std::string OPENED = "監視カメラを起動しました。";
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("static_empty.avi"), app.workdir() / "camera_0.avi");  // 20 s
    app.write_config(config_with_webhook(server.url("/api/webhooks/7/e2e-token")));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log(OPENED, 20s)) << app.log();
    ASSERT_TRUE(app.wait_for_log(FAILED, 40s)) << app.log();
    const auto video_end = SteadyClock::now();
    // The new camera video takes the old one's name in one step.
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.new.avi");
    fs::rename(app.workdir() / "camera_0.new.avi", app.workdir() / "camera_0.avi");

    ASSERT_TRUE(app.wait_for_log(REOPEN, 10s)) << app.log();
    EXPECT_GE(SteadyClock::now() - video_end, 4s) << "the camera is kept for 5 s of failed reads";
    ASSERT_TRUE(server.wait_for_requests(1, 40)) << app.log();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto parts = requests[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "**不在監視**\n人物を検知(1人)");
    EXPECT_FALSE(kw::test::decode_image(parts[1].body).empty());

    const auto lines = app.log_lines();
    auto count = [&lines](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
    EXPECT_EQ(count(FAILED), 1) << app.log();
    EXPECT_EQ(count(REOPEN), 1) << app.log();
    EXPECT_EQ(count(OPENED), 2) << app.log();
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
