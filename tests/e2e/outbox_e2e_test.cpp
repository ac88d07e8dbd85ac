// Reports that cannot go out at once: the program keeps them in outbox/ and
// sends them when the webhook answers again, in this run or the next, saying
// when they happened; and the camera's loss and return are told to the channel.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

const std::string WEBHOOK_PATH = "/api/webhooks/7/outbox-token";
const std::string ARRIVAL = "**不在監視**\n人物を検知(1人)";

// The time a "検知時刻: ...(再送)" last line names, as wall-clock time; nullopt
// when `content` is not `head` followed by such a line.
std::optional<WallClock::time_point> detection_time(const std::string& content, const std::string& head) {
    static const std::regex line(R"(\n検知時刻: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\(再送\)$)");
    std::smatch m;
    if (content.rfind(head, 0) != 0 || !std::regex_search(content, m, line)) return std::nullopt;
    if (static_cast<size_t>(m.position(0)) != head.size()) return std::nullopt;
    std::tm tm{};
    std::istringstream in(m[1].str());
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    tm.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&tm));
}

std::vector<fs::path> outbox_entries(const fs::path& workdir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(workdir / "outbox", ec)) out.push_back(e.path());
    return out;
}

std::string nobody_listens_url(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + WEBHOOK_PATH;
}

TEST(OutboxE2E, ReportMadeWhileNothingListensArrivesOnceTheServerIsUpWithItsDetectionTime) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    const int port = kw::test::refused_port();
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(nobody_listens_url(port)));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("人数変化を確定: 0人 -> 1人", 60s)) << app.log();
    const auto made = WallClock::now();
    ASSERT_TRUE(app.wait_for_log("5秒後に再送します", 15s)) << app.log();
    EXPECT_EQ(outbox_entries(app.workdir()).size(), 1u);

    // Tries at 5, 15 and 35 s: the server is up for the third.
    std::this_thread::sleep_until(made + 31s);
    kw::test::HttpTestServer late(port);
    ASSERT_TRUE(late.wait_for_requests(1, 60)) << app.log();
    const auto requests = late.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto parts = requests[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_FALSE(kw::test::decode_image(parts[1].body).empty()) << "the snapshot waited with it";
    const auto when = detection_time(parts[0].body, ARRIVAL);
    ASSERT_TRUE(when) << parts[0].body;
    EXPECT_LT(std::chrono::abs(*when - made), 5s) << parts[0].body;
    EXPECT_TRUE(app.wait_for_log("Discordへの通知成功: 200", 5s)) << app.log();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(outbox_entries(app.workdir()).empty());
    EXPECT_EQ(late.request_count(), 1u) << "sent once";
    EXPECT_EQ(app.log().find("outbox-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

TEST(OutboxE2E, ReportMadeBeforeQuitArrivesAfterTheNextStart) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    const int port = kw::test::refused_port();
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(nobody_listens_url(port)));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("人数変化を確定: 0人 -> 1人", 60s)) << app.log();
    const auto made = WallClock::now();
    ASSERT_TRUE(app.wait_for_log("5秒後に再送します", 15s)) << app.log();

    const auto quit_at = WallClock::now();
    EXPECT_EQ(session.quit(), 0);
    EXPECT_LT(WallClock::now() - quit_at, 10s) << "quit does not wait for the outbox";
    // The arrival, and the 監視停止 post of quitting with a mode on.
    const auto left = outbox_entries(app.workdir());
    ASSERT_EQ(left.size(), 2u);
    for (const auto& entry : left) {
        for (const auto& file : fs::recursive_directory_iterator(entry)) {
            if (!file.is_regular_file()) continue;
            EXPECT_EQ((file.status().permissions() & (fs::perms::group_all | fs::perms::others_all)),
                      fs::perms::none)
                << file.path();
            EXPECT_EQ(kw::test::read_file(file.path()).find("outbox-token"), std::string::npos) << file.path();
        }
    }

    // Back more than 30 s after the report; no mode is chosen this time.
    std::this_thread::sleep_until(made + 32s);
    kw::test::HttpTestServer back(port);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(back.wait_for_requests(2, 30)) << app.log();
    EXPECT_TRUE(app.wait_for_log("送信箱に未送信の投稿が2件あります。", 5s)) << app.log();
    const std::string content = back.requests()[0].content();
    const auto when = detection_time(content, ARRIVAL);
    ASSERT_TRUE(when) << content;
    EXPECT_LT(std::chrono::abs(*when - made), 5s) << content;
    EXPECT_EQ(back.requests()[1].content().rfind("**監視停止**\n監視を停止しました。", 0), 0u)
        << back.requests()[1].content();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(back.request_count(), 2u);
    EXPECT_TRUE(outbox_entries(app.workdir()).empty());
    EXPECT_EQ(session.quit(), 0);
}

// A day of reports left in outbox/ (Discord blocked for a while): an arrival
// seen now reaches the channel within seconds of its confirmation, ahead of
// the backlog, which then follows in its order at the webhook's pace.
TEST(OutboxE2E, AFreshArrivalGoesOutAheadOfABacklogOfOldReports) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    constexpr int OLD = 300;
    const double day_ago = static_cast<double>(std::time(nullptr)) - 86400.0;
    for (int i = 1; i <= OLD; ++i) {
        std::ostringstream name;
        name << "r-" << std::setw(12) << std::setfill('0') << i;
        const fs::path folder = app.workdir() / "outbox" / name.str();
        fs::create_directories(folder);
        std::ofstream(folder / "entry.json")
            << R"({"kind": "message", "content": "**不在監視**\n人物を検知(1人) old )" << i
            << R"(", "made_at": )" << std::fixed << day_ago + i << R"(, "late_line": true})";
    }
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("人数変化を確定: 0人 -> 1人", 90s)) << app.log();
    const auto confirmed = WallClock::now();
    const auto arrived = [&] {
        for (const auto& r : server.requests()) {
            if (r.content() == ARRIVAL) return true;
        }
        return false;
    };
    while (!arrived() && WallClock::now() - confirmed < 30s) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(arrived()) << server.request_count() << " posts so far\n" << app.log();
    EXPECT_LT(WallClock::now() - confirmed, 15s);
    const auto requests = server.requests();
    EXPECT_LT(requests.size(), static_cast<size_t>(OLD)) << "the arrival went before most of the backlog";
    // The old ones before it and after it keep their order.
    int last = 0;
    for (const auto& r : requests) {
        const size_t at = r.content().find(" old ");
        if (at == std::string::npos) continue;
        const int n = std::stoi(r.content().substr(at + 5));
        EXPECT_EQ(n, last + 1) << r.content();
        last = n;
    }
    EXPECT_EQ(server.rate_limited(), 0u) << "paced, not refused";
    EXPECT_EQ(session.quit(), 0);
}

// A deleted webhook (404) is told once: the report is posted once, its line
// says it will not be sent again, and nothing more goes to the server.
TEST(OutboxE2E, ReportToADeletedWebhookIsPostedOnceAndNotRetried) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    server.set_status(404);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(server.wait_for_requests(1, 60)) << app.log();
    EXPECT_EQ(server.requests()[0].content(), ARRIVAL);
    EXPECT_TRUE(app.wait_for_log("Discord通知エラー: HTTPエラー 404 Not Found。この投稿は再送しません。", 5s))
        << app.log();
    std::this_thread::sleep_for(40s);  // past three backoff steps
    EXPECT_EQ(server.request_count(), 1u) << app.log();
    EXPECT_TRUE(outbox_entries(app.workdir()).empty());
    EXPECT_EQ(app.log().find("再送します"), std::string::npos) << app.log();
    EXPECT_EQ(session.quit(), 0);
}

// The file camera's video is taken away while absence mode watches it: once
// the video has played out, 30 s without a frame is told to the channel; put
// back, the camera's return is told with a picture.
TEST(OutboxE2E, CameraPostsWhenTheVideoIsRemovedAndPutBack) {
    const std::string LOST = "**カメラ異常**\nカメラから映像を取得できません(30秒以上)。再接続を試みています。";
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    const fs::path video = app.workdir() / "camera_0.avi";
    fs::copy_file(shared_video("static_empty.avi"), video);  // 20 s
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();
    fs::remove(video);

    ASSERT_TRUE(server.wait_for_requests(1, 90)) << app.log();
    const auto lost_seen = WallClock::now();
    EXPECT_EQ(server.requests()[0].content(), LOST);
    EXPECT_TRUE(app.wait_for_log("カメラから30秒以上映像を取得できません。", 1s)) << app.log();
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(server.request_count(), 1u) << "once per outage";

    fs::copy_file(shared_video("static_empty.avi"), app.workdir() / "camera_0.new.avi");
    fs::rename(app.workdir() / "camera_0.new.avi", video);
    ASSERT_TRUE(server.wait_for_requests(2, 30)) << app.log();
    const auto requests = server.requests();
    const auto parts = requests[1].parts();
    ASSERT_EQ(parts.size(), 3u) << requests[1].content();
    EXPECT_EQ(requests[1].flags(), "4096") << "the camera's return is status: no push";
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_match(parts[0].body, found,
                         std::regex(R"(\*\*カメラ復旧\*\*\nカメラの映像が戻りました\(停止(\d+)秒\)。)"));
        return found;
    }();
    ASSERT_FALSE(m.empty()) << parts[0].body;
    EXPECT_GE(std::stoi(m[1].str()), 40);
    EXPECT_LE(std::stoi(m[1].str()),
              30 + std::chrono::duration_cast<std::chrono::seconds>(WallClock::now() - lost_seen).count() + 8);
    EXPECT_EQ(parts[2].filename, "snapshot.jpg");
    EXPECT_FALSE(kw::test::decode_image(parts[2].body).empty());
    const std::string log = app.log();
    EXPECT_EQ(log.find("[ WARN"), std::string::npos) << "OpenCV's own warnings stay out of the log";
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
