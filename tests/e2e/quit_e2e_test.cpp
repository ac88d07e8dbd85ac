#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

// Quit chosen while the settings window is open and a snapshot waits behind
// it: the program ends at once and the waiting snapshot is never sent.
TEST(QuitE2E, QuitWithTheSettingsWindowOpenAndASnapshotQueuedEndsAtOnceWithoutPosting) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("arrive_leave.avi", 3, "/api/webhooks/7/quit-token"));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(6));
    ASSERT_FALSE(desktop.wait_for_window("^設定$", 20s).empty()) << app.log();
    ASSERT_TRUE(desktop.choose_tray_item(5));
    desktop.screenshot("settings-open-snapshot-queued");
    ASSERT_TRUE(session.end_and_check(END_BY_QUIT_ITEM, 0, 5s));
    EXPECT_EQ(server.request_count(), 0u) << "the queued snapshot was sent";
    EXPECT_EQ(app.log().find("quit-token"), std::string::npos);
}

const std::string STOPPED = "**監視停止**\n監視を停止しました。";

std::vector<fs::path> outbox_entries(const fs::path& workdir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(workdir / "outbox", ec)) out.push_back(e.path());
    return out;
}

// 終了 with a mode on: the notice that watching stopped has reached the
// channel when the process is gone, and carries no detection time.
TEST(QuitE2E, QuitWithAModeOnDeliversTheStoppedNoticeBeforeTheProcessEnds) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 3, "/api/webhooks/7/quit-token"));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();

    ASSERT_TRUE(session.end_and_check(END_BY_QUIT_ITEM, 0, 5s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << app.log();
    EXPECT_EQ(requests[0].content(), STOPPED);
    // Discord-shaped URLs are posted with wait=true: 200 with the message saved.
    EXPECT_EQ(requests[0].answered_status, 200);
    EXPECT_TRUE(outbox_entries(app.workdir()).empty());
    EXPECT_EQ(app.log().find("quit-token"), std::string::npos);
}

// A webhook that never answers: 終了 still ends the program within 5 s, and
// the notice goes at the next start, still without a detection time.
TEST(QuitE2E, QuitWithAServerThatNeverAnswersEndsInTimeAndTheNoticeGoesAtTheNextStart) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 3, "/api/webhooks/7/quit-token"));
    server.set_behaviour(kw::test::HttpTestServer::Behaviour::Silent);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(2));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();

    ASSERT_TRUE(session.end_and_check(END_BY_QUIT_ITEM, 0, 5s));
    EXPECT_TRUE(server.wait_for_requests(1, 1)) << "the notice was tried";
    EXPECT_NE(latest_run(app.log()).find("未送信の通知は送信箱に残し、次回の起動時に送信します。"), std::string::npos)
        << app.log();
    EXPECT_EQ(outbox_entries(app.workdir()).size(), 1u);

    server.set_behaviour(kw::test::HttpTestServer::Behaviour::Respond);
    server.clear();
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(server.wait_for_requests(1, 30)) << app.log();
    const std::string content = server.requests()[0].content();
    EXPECT_EQ(content.rfind(STOPPED, 0), 0u) << content;
    EXPECT_EQ(content.find("検知時刻"), std::string::npos) << content;
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
