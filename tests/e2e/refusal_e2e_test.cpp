// A webhook Discord refuses, end to end on Linux's D-Bus tray: a private
// session bus with a StatusNotifierWatcher (tests/e2e/session_bus.h), so that Qt
// exports the icon as a StatusNotifierItem and raises its notices through
// org.freedesktop.Notifications, which python-dbusmock's notification_daemon
// template stands in for. The menu is driven over com.canonical.dbusmenu.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/session_bus.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

const std::string WEBHOOK_PATH = "/api/webhooks/7/refused-token";
const std::string GONE_BODY = R"({"message": "Unknown Webhook", "code": 10015})";

std::vector<fs::path> files_in(const fs::path& dir, const std::regex& name) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
    }
    return out;
}

// Every post is answered 404 with code 10015, as Discord answers once the
// webhook was deleted: the arrival is the one post that reaches the server;
// the desktop hears of it once; the recording's posts wait and its clip stays
// on disk; 終了 does not wait for a webhook that cannot take its notice.
TEST(RefusalE2E, ADeletedWebhookIsToldOnceAndPostedNothingMoreDuringAnArrivalAndARecording) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    SessionBus bus(artifacts / "bus");
    ASSERT_TRUE(bus.start_desktop());
    server.set_bucket(0);
    server.set_status(404);
    server.set_body(GONE_BODY);
    ASSERT_TRUE(session.prepare("arrive_leave.avi", 3, WEBHOOK_PATH));
    app.start(desktop, bus.env());
    const std::optional<std::string> item = bus.wait_for_item(20s);
    ASSERT_TRUE(item.has_value()) << app.log();

    ASSERT_TRUE(bus.click(*item, "不在監視 (人が来たら通知)"));
    ASSERT_TRUE(server.wait_for_requests(1, 90)) << app.log();
    EXPECT_EQ(server.requests()[0].content().rfind("**不在監視**\n人物を検知(", 0), 0u);
    ASSERT_TRUE(bus.wait_for_notification(10s)) << app.log();
    EXPECT_TRUE(app.wait_for_log("デスクトップに通知します: Discordに通知できません: ", 5s)) << app.log();

    ASSERT_TRUE(bus.click(*item, "▶ 録画を開始..."));
    const std::string prompt = desktop.wait_for_window("録画時間", 20s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 20s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.key_to_window(box, "Return");
    ASSERT_TRUE(app.wait_for_log("送信できなかったため、ローカルファイル(rec_", 60s)) << app.log();

    ASSERT_TRUE(bus.click(*item, "終了"));
    const auto status = app.wait_exit(5s);
    ASSERT_TRUE(status) << app.log();
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(server.request_count(), 1u) << "nothing more to a deleted webhook\n" << app.log();
    const auto shown = bus.notifications();
    ASSERT_EQ(shown.size(), 1u) << "told once";
    EXPECT_NE(shown[0].find("Discordに通知できません"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("新しいWebhook URLを貼り付けてください"), std::string::npos) << shown[0];
    EXPECT_FALSE(files_in(app.workdir(), std::regex(R"(rec_\d{8}_\d{6}\.mp4)")).empty()) << "the clip stays on disk";
    EXPECT_GE(files_in(app.workdir() / "outbox", std::regex(R"([rc]-\d+)")).size(), 2u)
        << "the arrival and the recording's start post wait";
    EXPECT_EQ(app.log().find("refused-token"), std::string::npos);
}

}  // namespace
}  // namespace kw::e2e
