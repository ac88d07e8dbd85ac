// A recording made while the webhook cannot be reached, sent once it answers
// again as Discord does (a bucket of 5 posts per 2 s, the 429's waits in
// milliseconds at the URL a user copies): the backlog goes out in order,
// paced by the bucket, without meeting a 429, soon after the recording ends.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string WEBHOOK_PATH = "/api/webhooks/31/pacing-token";
const std::string STARTED = "▶️ **手動録画を3分間開始します...**";
const std::string FINISHED = "✅ **指定時間の録画が完了しました。**";

bool has_post(const kw::test::HttpTestServer& server, const std::string& content) {
    for (const auto& r : server.requests()) {
        if (r.content() == content) return true;
    }
    return false;
}

TEST(RateLimitE2E, ARecordingMadeDuringAnOutageArrivesInOrderSoonAfterItsEndWithout429) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // 240 s of camera: the recording never runs out of frames.
    ASSERT_EQ(write_looped_video(shared_video("static_empty.avi"), app.workdir() / "camera_0.avi", 12), 3600);
    const int port = kw::test::refused_port();
    app.write_config(config_with_webhook("http://127.0.0.1:" + std::to_string(port) + WEBHOOK_PATH));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(4));
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("3");
    desktop.key("Return");
    const auto started = Clock::now();
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.key_to_window(box, "Return");
    ASSERT_TRUE(app.wait_for_log("5秒後に再送します", 15s)) << app.log();
    const auto first_failure = Clock::now();

    // The lane tries again 5, 15, 35, 75 and 155 s after its first failure:
    // the webhook is back between the last two, within the recording's first
    // two and a half minutes.
    std::this_thread::sleep_until(first_failure + 120s);
    ASSERT_LT(Clock::now() - started, 150s);
    kw::test::HttpTestServer back(port);

    const auto recording_end = started + 180s;
    std::optional<Clock::time_point> finished_at;
    while (Clock::now() < recording_end + 100s) {
        if (has_post(back, FINISHED)) {
            finished_at = Clock::now();
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(finished_at) << app.log();
    EXPECT_LE(*finished_at - recording_end, 90s) << app.log();
    std::this_thread::sleep_for(2s);

    const auto requests = back.requests();
    ASSERT_GE(requests.size(), 8u) << app.log();  // the start, six clips, the end
    EXPECT_EQ(requests.front().content(), STARTED);
    EXPECT_EQ(requests.back().content(), FINISHED);
    for (size_t i = 1; i + 1 < requests.size(); ++i) {
        EXPECT_EQ(requests[i].content(), "**録画クリップ #" + std::to_string(i) + "**");
        const auto parts = requests[i].parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_FALSE(parts[1].body.empty());
    }
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/api/v10/webhooks/31/pacing-token?wait=true");
        EXPECT_EQ(r.answered_status, 200);
    }
    EXPECT_EQ(back.rate_limited(), 0u) << "no post met a 429";
    const std::string log = app.log();
    EXPECT_EQ(log.find("pacing-token"), std::string::npos);
    EXPECT_EQ(log.find("Too Many Requests"), std::string::npos) << log;
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
