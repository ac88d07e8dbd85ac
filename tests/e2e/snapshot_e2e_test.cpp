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

TEST(SnapshotE2E, TrayItemSendsOneSnapshotAndShowsTheDoneBox) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url("/api/webhooks/42/secret-token")));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(5));
    const std::string box = desktop.wait_for_window("送信完了", 30s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("done-box");

    ASSERT_EQ(server.request_count(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/v10/webhooks/42/secret-token?wait=true");
    const auto parts = req.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "content");
    EXPECT_EQ(parts[0].body, "**手動スナップショット**\n現在のカメラの様子です。");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    const cv::Mat jpeg = kw::test::decode_image(parts[1].body);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(jpeg.size(), cv::Size(640, 480));

    desktop.key_to_window(box, "Return");
    EXPECT_TRUE(desktop.wait_window_gone("送信完了", 10s));
    EXPECT_EQ(app.log().find("secret-token"), std::string::npos);

    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
