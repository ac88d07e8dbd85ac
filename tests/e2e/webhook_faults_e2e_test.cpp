// The snapshot from the tray against a webhook that misbehaves: a redirect, an
// error status, an answer that trickles in. The user is told of the failure,
// nothing goes to the host a redirect names, and the tray is never held for
// longer than the bound on a whole post.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string WEBHOOK_PATH = "/api/webhooks/77/faults-token";

TEST(WebhookFaultsE2E, SnapshotAnsweredWithARedirectOrAnErrorShowsTheSendErrorBox) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    kw::test::HttpTestServer elsewhere;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    ASSERT_TRUE(session.start());

    struct Case {
        int status;
        std::string line;
    };
    const std::vector<Case> cases{
        {307, "Discord通知エラー: HTTPリダイレクト 307 Temporary Redirect (リダイレクト先には送信しません)"},
        {302, "Discord通知エラー: HTTPリダイレクト 302 Found (リダイレクト先には送信しません)"},
        {500, "Discord通知エラー: HTTPエラー 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        if (c.status / 100 == 3) {
            server.set_redirect(c.status, elsewhere.url(WEBHOOK_PATH));
        } else {
            server.set_status(c.status);
        }
        const auto [box, is_error] = snapshot_outcome(desktop, 30s);
        ASSERT_FALSE(box.empty()) << app.log();
        desktop.screenshot("box-" + std::to_string(c.status));
        EXPECT_TRUE(is_error) << "the post failed: no 送信完了\n" << app.log();
        EXPECT_TRUE(app.wait_for_log(c.line, 5s)) << app.log();
        desktop.key_to_window(box, "Return");
        ASSERT_TRUE(desktop.wait_window_gone("送信(完了|エラー)", 10s));
    }

    EXPECT_EQ(server.request_count(), cases.size());
    EXPECT_EQ(elsewhere.request_count(), 0u) << "nothing reaches the host the Location names";
    EXPECT_EQ(app.log().find("faults-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

// One byte every 3 s never trips the 10 s stall bound; the 30 s bound on the
// whole post ends it, and the tray answers again.
TEST(WebhookFaultsE2E, SnapshotAnsweredOneByteAtATimeEndsAtTheWholePostBound) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    server.set_drip(3s, 100);  // 300 s of answer
    ASSERT_TRUE(session.start());

    const auto chosen = SteadyClock::now();
    const auto [box, is_error] = snapshot_outcome(desktop, 60s);
    const auto waited = SteadyClock::now() - chosen;
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("error-box");
    EXPECT_TRUE(is_error) << app.log();
    EXPECT_GE(waited, 29s);
    EXPECT_LT(waited, 40s);
    EXPECT_TRUE(app.wait_for_log("Discord通知エラー: タイムアウト: 送信全体の上限30秒を超えました", 5s)) << app.log();
    desktop.key_to_window(box, "Return");
    ASSERT_TRUE(desktop.wait_window_gone("送信エラー", 10s));

    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(app.log().find("faults-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
