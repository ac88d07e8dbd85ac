// The people model ("People": YuNet's faces, else the person detector's
// people) in the real program: the shared arrival reported as with the face
// models, and people whose faces do not show reported where YuNet alone sees
// no one.

#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <memory>
#include <string>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The first `seconds` of the walkers' footage at 640x480, at its own 10 fps:
// people crossing a hall far from the camera, faces a few pixels wide.
bool write_walkers_camera(const fs::path& path, double seconds) {
    cv::VideoCapture in(kw::test::walkers_video().string());
    const double fps = in.get(cv::CAP_PROP_FPS);
    if (!in.isOpened() || fps <= 0) return false;
    cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(640, 480));
    if (!out.isOpened()) return false;
    cv::Mat frame, scaled;
    for (int i = 0; i < static_cast<int>(seconds * fps) && in.read(frame); ++i) {
        cv::resize(frame, scaled, cv::Size(640, 480));
        out.write(scaled);
    }
    return true;
}

// The shared video (an empty room, one person in view from about 9.5 s to
// 28 s, then the empty room again until 40 s): one report, as with YuNet.
TEST(PeopleE2E, AbsenceModeWithThePeopleModelReportsTheArrivalOnce) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    ASSERT_TRUE(start_absence(session, "People")) << app.log();
    const auto video_start = SteadyClock::now();
    EXPECT_NE(app.log().find("Peopleモデルの読み込み完了。"), std::string::npos) << app.log();

    ASSERT_EQ(expect_one_arrival_report(session, video_start).size(), 2u);
    EXPECT_EQ(app.log().find("フォールバック"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("e2e-token"), std::string::npos);

    ASSERT_TRUE(app.running());
    EXPECT_EQ(session.quit(), 0);
}

// People walking through a hall, their faces too small to find (the camera
// plays VIDEO_SEC of them, then fails its reads like an unplugged camera).
constexpr double WALKERS_SEC = 17.0;

// The people model reports their arrival.
TEST(PeopleE2E, PeopleWhoseFacesDoNotShowAreReportedByThePeopleModel) {
    ASSERT_FALSE(kw::test::walkers_video().empty()) << KW_FOOTAGE_VIDEO << " (Debian's opencv-doc, see scripts/deps.sh)";
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(write_walkers_camera(app.workdir() / "camera_0.avi", WALKERS_SEC));
    ASSERT_TRUE(start_absence(session, "People")) << app.log();

    ASSERT_TRUE(server.wait_for_requests(1, static_cast<int>(WALKERS_SEC) + 10)) << app.log();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << app.log();
    const auto parts = requests[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body.rfind("**不在監視**\n人物を検知(", 0), 0u) << parts[0].body;
    EXPECT_EQ(parts[0].body.find("(0人)"), std::string::npos) << parts[0].body;
    EXPECT_FALSE(kw::test::decode_image(parts[1].body).empty());
    EXPECT_NE(app.log().find("人数変化を確定: 0人 -> "), std::string::npos) << app.log();
    EXPECT_EQ(session.quit(), 0);
}

// YuNet alone, on the same video, reports nothing while it plays.
TEST(PeopleE2E, PeopleWhoseFacesDoNotShowAreNotReportedByYuNetAlone) {
    ASSERT_FALSE(kw::test::walkers_video().empty()) << KW_FOOTAGE_VIDEO << " (Debian's opencv-doc, see scripts/deps.sh)";
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(write_walkers_camera(app.workdir() / "camera_0.avi", WALKERS_SEC));
    ASSERT_TRUE(start_absence(session, "YuNet")) << app.log();
    // Once the video is over the camera fails its reads: YuNet has seen it all.
    ASSERT_TRUE(app.wait_for_log("カメラからフレームを取得できませんでした。",
                                 std::chrono::seconds(static_cast<int>(WALKERS_SEC) + 20)))
        << app.log();
    EXPECT_TRUE(server.requests().empty()) << app.log();
    EXPECT_EQ(app.log().find("人数変化を確定: 0人 -> "), std::string::npos) << app.log();
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
