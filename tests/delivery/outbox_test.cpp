// The outbox against a real server on 127.0.0.1, on the fake clock: what each
// answer does, backoff, the server's own wait, order, lanes, late reports,
// restart, torn entries, the size bound, permissions and the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/settings.h"
#include "core/private_file.h"
#include "core/resources.h"
#include "delivery/answer_verdict.h"
#include "delivery/queued_posts.h"
#include "discord/webhook.h"
#include "discord/webhook_pacing.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/webhook_fixture.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ReceivedRequest;
namespace fs = std::filesystem;

using test::WEBHOOK_PATH;
const std::string& TOKEN = test::WEBHOOK_TOKEN;
const std::string REPORT = "**不在監視**\n人物を検知(1人)";

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Files and folders made private carry POSIX modes; on Windows the outbox
// lives in the user's own profile under its ACLs, and the modes are not checked.
#ifdef _WIN32
constexpr bool kPosixModes = false;
#else
constexpr bool kPosixModes = true;
#endif

unsigned mode_of(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) return 0;
    return static_cast<unsigned>(status.permissions()) & 0777u;
}

std::vector<fs::path> entries_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(dir, ec)) out.push_back(item.path());
    std::sort(out.begin(), out.end());
    return out;
}

class OutboxTest : public test::WebhookFixture {
protected:
    void TearDown() override {
        install_outbox(nullptr);
        test::WebhookFixture::TearDown();
    }
    // The line printed last that starts with `prefix`, or "".
    std::string last_line_with(const std::string& needle) const {
        std::string found;
        for (const std::string& line : log.lines()) {
            if (line.find(needle) != std::string::npos) found = line;
        }
        return found;
    }
    std::string make_clip(const std::string& name, size_t bytes = 2048) {
        write_bytes(work.path() / name, std::string(bytes, 'v'));
        return name;
    }

    test::TempWorkDir work;
};

// What the outbox does with each answer to a report.
TEST_F(OutboxTest, AnswersAgainstActions) {
    enum class Action { Delivered, Retry, GiveUp };
    struct Row {
        std::string name;
        std::function<void(HttpTestServer&)> serve;
        Action action;
        double wait;       // Retry: seconds until the next attempt
        std::string line;  // a line that must have been printed
        bool no_connection = false;
    };
    const std::vector<Row> rows = {
        {"Discord's 200 with the message", [](HttpTestServer& s) { s.set_status(204); }, Action::Delivered, 0,
         "Discordへの通知成功: 200"},
        // A relay or a portal that drops the wait: the message may never
        // have been saved.
        {"204 without the message",
         [](HttpTestServer& s) {
             s.set_status(204);
             s.set_answer_as_discord(false);
         },
         Action::Retry, 5,
         "Discord通知エラー: HTTPステータス 204 No Content (投稿されたメッセージが返されませんでした)"},
        {"200 without the message",
         [](HttpTestServer& s) {
             s.set_status(200);
             s.set_answer_as_discord(false);
         },
         Action::Retry, 5, "5秒後に再送します"},
        {"301", [](HttpTestServer& s) { s.set_redirect(301, "http://127.0.0.1:1/elsewhere"); }, Action::GiveUp, 0,
         "Discord通知エラー: HTTPリダイレクト 301 Moved Permanently "
         "(リダイレクト先には送信しません)。この投稿は再送しません。"},
        {"400", [](HttpTestServer& s) { s.set_status(400); }, Action::GiveUp, 0,
         "Discord通知エラー: HTTPエラー 400 Bad Request。この投稿は再送しません。"},
        {"404", [](HttpTestServer& s) { s.set_status(404); }, Action::GiveUp, 0,
         "Discord通知エラー: HTTPエラー 404 Not Found。この投稿は再送しません。"},
        {"408", [](HttpTestServer& s) { s.set_status(408); }, Action::Retry, 5, "5秒後に再送します"},
        {"413", [](HttpTestServer& s) { s.set_status(413); }, Action::GiveUp, 0,
         "Discord通知エラー: HTTPエラー 413 Payload Too Large。この投稿は再送しません。"},
        {"429 with header",
         [](HttpTestServer& s) {
             s.set_status(429);
             s.set_extra_headers("Retry-After: 7\r\n");
         },
         Action::Retry, 7, "7秒後に再送します"},
        {"429 with body",
         [](HttpTestServer& s) {
             s.set_status(429);
             s.set_body(R"({"message": "You are being rate limited.", "retry_after": 2.5, "global": false})");
         },
         Action::Retry, 2.5, "2.5秒後に再送します"},
        {"429 with both: the longer wait",
         [](HttpTestServer& s) {
             s.set_status(429);
             s.set_extra_headers("Retry-After: 3\r\n");
             s.set_body(R"({"retry_after": 1.25})");
         },
         Action::Retry, 3, "3秒後に再送します"},
        {"429 asking for no wait: a second at least",
         [](HttpTestServer& s) {
             s.set_status(429);
             s.set_extra_headers("Retry-After: 0\r\n");
             s.set_body(R"({"retry_after": 0.2})");
         },
         Action::Retry, 1, "1秒後に再送します"},
        {"429 saying nothing", [](HttpTestServer& s) { s.set_status(429); }, Action::Retry, 5,
         "Discord通知エラー: HTTPエラー 429 Too Many Requests"},
        {"500", [](HttpTestServer& s) { s.set_status(500); }, Action::Retry, 5,
         "Discord通知エラー: HTTPエラー 500 Internal Server Error"},
        {"503", [](HttpTestServer& s) { s.set_status(503); }, Action::Retry, 5, "5秒後に再送します"},
        {"no connection", [](HttpTestServer&) {}, Action::Retry, 5, "5秒後に再送します", true},
        {"time-out",
         [](HttpTestServer& s) {
             s.set_behaviour(HttpTestServer::Behaviour::Silent);
             set_webhook_timeouts({300ms, 300ms, 1000ms});
         },
         Action::Retry, 5, "Discord通知エラー: タイムアウト"},
        {"826", [](HttpTestServer& s) { s.set_status(826); }, Action::GiveUp, 0,
         "Discord通知エラー: HTTPステータス 826 (成功ではありません)。この投稿は再送しません。"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempWorkDir dir;
        HttpTestServer s;
        s.set_bucket(0);  // each answer exactly as the row sets it
        row.serve(s);
        DISCORD_WEBHOOK_URL.set(row.no_connection
                                    ? "http://127.0.0.1:" + std::to_string(test::refused_port()) + WEBHOOK_PATH
                                    : s.url(WEBHOOK_PATH));
        log.clear();
        Outbox box("outbox");
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, REPORT, std::string("jpegbytes"), true));
        const double now = fake_clock.now();
        const double due = box.pump(Lane::Reports);
        switch (row.action) {
            case Action::Delivered:
                EXPECT_TRUE(std::isinf(due));
                EXPECT_EQ(box.pending(Lane::Reports), 0u);
                break;
            case Action::Retry:
                EXPECT_DOUBLE_EQ(due - now, row.wait);
                EXPECT_EQ(box.pending(Lane::Reports), 1u) << "kept for the next attempt";
                EXPECT_EQ(entries_in("outbox").size(), 1u);
                break;
            case Action::GiveUp:
                EXPECT_TRUE(std::isinf(due));
                EXPECT_EQ(box.pending(Lane::Reports), 0u) << "not retried";
                EXPECT_TRUE(entries_in("outbox").empty());
                break;
        }
        EXPECT_NE(last_line_with(row.line), "") << log.text();
        EXPECT_EQ(log.text().find(TOKEN), std::string::npos);
        if (!row.no_connection && row.name != "time-out") {
            EXPECT_EQ(s.request_count(), 1u) << "one post per attempt";
        }
        set_webhook_timeouts({});
    }
}

// A webhook URL that cannot be used (no scheme, a scheme other than http and
// https) does not start working by waiting: the post is given up with its
// line, as for a deleted webhook, and the lane goes on; the URL never shows.
TEST_F(OutboxTest, AUrlThatCannotBeUsedIsGivenUpNotRetried) {
    for (const std::string& url : {"127.0.0.1/http" + WEBHOOK_PATH, "ftp://127.0.0.1/http" + WEBHOOK_PATH}) {
        SCOPED_TRACE(url);
        DISCORD_WEBHOOK_URL.set(url);
        log.clear();
        Outbox box("outbox");
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true));
        EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
        EXPECT_EQ(box.pending(Lane::Reports), 0u) << "not retried";
        EXPECT_TRUE(entries_in("outbox").empty());
        EXPECT_NE(last_line_with("。この投稿は再送しません。"), "") << log.text();
        EXPECT_EQ(log.text().find(TOKEN), std::string::npos);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OutboxTest, BackoffDoublesUpToFiveMinutesAndStartsAgainAfterADelivery) {
    server.set_status(500);
    Outbox box("outbox");
    box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    std::vector<double> waits;
    for (int i = 0; i < 9; ++i) {
        const double now = fake_clock.now();
        const double due = box.pump(Lane::Reports);
        waits.push_back(due - now);
        // Nothing is posted before the wait is over.
        fake_clock.set(due - 0.5);
        const size_t before = server.request_count();
        EXPECT_EQ(box.pump(Lane::Reports), due);
        EXPECT_EQ(server.request_count(), before);
        fake_clock.set(due);
    }
    EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 300}));

    server.set_status(204);
    EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
    EXPECT_EQ(server.request_count(), 10u);
    server.set_status(500);
    box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    const double now = fake_clock.now();
    EXPECT_DOUBLE_EQ(box.pump(Lane::Reports) - now, 5.0) << "a delivery resets the backoff";
}

TEST_F(OutboxTest, RateLimitWaitsWhatTheServerSaysThenDelivers) {
    server.set_status(429);
    server.set_body(R"({"message": "You are being rate limited.", "retry_after": 42.5, "global": false})");
    Outbox box("outbox");
    box.enqueue_message(Lane::Clips, "▶️ **手動録画を1分間開始します...**", std::nullopt, false);
    const double t0 = fake_clock.now();
    EXPECT_DOUBLE_EQ(box.pump(Lane::Clips), t0 + 42.5);
    fake_clock.set(t0 + 42.0);
    box.pump(Lane::Clips);
    EXPECT_EQ(server.request_count(), 1u) << "not before the server's wait";
    server.set_status(204);
    server.set_body("");
    fake_clock.set(t0 + 42.5);
    EXPECT_TRUE(std::isinf(box.pump(Lane::Clips)));
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].form().at("content"), "▶️ **手動録画を1分間開始します...**")
        << "a clip-lane message never gains the late line";
}

// What one answer makes the lanes wait before their next post, whichever lane
// met it: a refusal holds back both lanes (they post to one webhook), and so
// does an answer that leaves the webhook's bucket empty. A 429's waits are
// read in the units of the API version posted to.
TEST_F(OutboxTest, EachAnswerAgainstTheWaitOfEitherLane) {
    struct Row {
        std::string name;
        std::string path;  // of the configured URL
        int status;
        std::string headers;
        std::string body;
        double wait;  // before the next post of either lane; 0: none
        std::string line = "";
    };
    const std::string v6 = "/api/v6/webhooks/112233445566778899/" + TOKEN;
    const std::vector<Row> rows{
        {"429 in Discord's default version: milliseconds", v6, 429, "Retry-After: 3000\r\n",
         R"({"message": "You are being rate limited.", "retry_after": 3000, "global": false})", 3},
        {"429 in Discord's default version, body alone", v6, 429, "", R"({"retry_after": 1500})", 1.5},
        {"429 on the versioned path: seconds", WEBHOOK_PATH, 429, "Retry-After: 3\r\n",
         R"({"message": "You are being rate limited.", "retry_after": 2.5, "global": false})", 3},
        {"429 with the bucket's headers", WEBHOOK_PATH, 429,
         "X-RateLimit-Limit: 5\r\nX-RateLimit-Remaining: 0\r\nX-RateLimit-Reset-After: 1.75\r\n",
         R"({"retry_after": 1.75})", 1.75},
        {"429 with X-RateLimit-Reset-After alone", WEBHOOK_PATH, 429, "X-RateLimit-Reset-After: 4.5\r\n", "", 4.5},
        {"204 that empties the bucket", WEBHOOK_PATH, 204,
         "X-RateLimit-Limit: 5\r\nX-RateLimit-Remaining: 0\r\nX-RateLimit-Reset-After: 1.5\r\n", "", 1.5},
        {"204 that empties the bucket, default version", v6, 204,
         "X-RateLimit-Remaining: 0\r\nX-RateLimit-Reset-After: 0.75\r\n", "", 0.75},
        {"204 with posts left", WEBHOOK_PATH, 204, "X-RateLimit-Remaining: 3\r\nX-RateLimit-Reset-After: 1.5\r\n",
         "", 0},
        {"204 with X-RateLimit-Reset-After alone", WEBHOOK_PATH, 204, "X-RateLimit-Reset-After: 1.5\r\n", "", 0},
        {"429 past the cap", WEBHOOK_PATH, 429, "Retry-After: 7200\r\n", R"({"retry_after": 7200})",
         MAX_SERVER_WAIT_SEC, "警告: サーバーが指定した待ち時間(7200秒)は長すぎるため、3600秒に切り詰めます。"},
        {"429 past the cap in milliseconds", v6, 429, "", R"({"retry_after": 4000000})", MAX_SERVER_WAIT_SEC,
         "警告: サーバーが指定した待ち時間(4000秒)は長すぎるため、3600秒に切り詰めます。"},
    };
    for (const Lane lane : {Lane::Reports, Lane::Clips}) {
        const Lane other = lane == Lane::Reports ? Lane::Clips : Lane::Reports;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + (lane == Lane::Reports ? " (reports)" : " (clips)"));
            test::TempWorkDir dir;
            reset_webhook_pacing();
            HttpTestServer s;
            s.set_bucket(0);  // the first answer exactly as the row sets it
            s.set_status(row.status);
            s.set_extra_headers(row.headers);
            s.set_body(row.body);
            DISCORD_WEBHOOK_URL.set(s.url(row.path));
            log.clear();
            Outbox box("outbox");
            ASSERT_TRUE(box.enqueue_message(lane, "first", std::nullopt, false));
            ASSERT_TRUE(box.enqueue_message(lane, "second", std::nullopt, false));
            ASSERT_TRUE(box.enqueue_message(other, "other", std::nullopt, false));
            const double t0 = fake_clock.monotonic();
            const double due = box.pump(lane);
            ASSERT_EQ(s.request_count(), row.wait == 0 ? 2u : 1u) << "no second post before the wait is over";
            // From here on every post is taken with nothing more said.
            s.set_status(204);
            s.set_extra_headers("");
            s.set_body("");
            const double other_due = box.pump(other);
            if (row.wait == 0) {
                EXPECT_TRUE(std::isinf(due));
                EXPECT_TRUE(std::isinf(other_due));
                EXPECT_EQ(s.request_count(), 3u);
                continue;
            }
            EXPECT_NEAR(due - t0, row.wait, 1e-6);
            EXPECT_NEAR(other_due - t0, row.wait, 1e-6);
            EXPECT_EQ(s.request_count(), 1u) << "the other lane waits as well";
            if (!row.line.empty()) {
                EXPECT_NE(last_line_with(row.line), "") << log.text();
            }
            fake_clock.set(t0 + row.wait - 0.01);
            box.pump(lane);
            box.pump(other);
            EXPECT_EQ(s.request_count(), 1u) << "not before the wait is over";
            fake_clock.set(t0 + row.wait);
            EXPECT_TRUE(std::isinf(box.pump(lane)));
            EXPECT_TRUE(std::isinf(box.pump(other)));
            EXPECT_EQ(s.request_count(), row.status == 429 ? 4u : 3u);
            EXPECT_EQ(log.text().find(TOKEN), std::string::npos);
        }
    }
}

// After an outage both lanes have posts waiting; against a server that
// answers as Discord does (5 posts per 2 s, the 429's waits in milliseconds
// at the URL a user copies), they go out in order, paced by the bucket, and
// never meet a 429.
TEST_F(OutboxTest, ABurstOfBothLanesIsPacedByTheBucketAndMeetsNo429) {
    Outbox box("outbox");
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, "report " + std::to_string(i), std::nullopt, true));
        ASSERT_TRUE(box.enqueue_clip(make_clip("rec_20270115_0930" + std::to_string(10 + i) + ".mp4", 512), i));
    }
    const double t0 = fake_clock.monotonic();
    for (int round = 0; round < 50 && (box.pending(Lane::Reports) > 0 || box.pending(Lane::Clips) > 0); ++round) {
        const double due = std::min(box.pump(Lane::Reports), box.pump(Lane::Clips));
        if (!std::isinf(due)) fake_clock.set(std::max(due, fake_clock.monotonic()));
    }
    EXPECT_EQ(box.pending(Lane::Reports), 0u);
    EXPECT_EQ(box.pending(Lane::Clips), 0u);
    EXPECT_EQ(server.rate_limited(), 0u) << log.text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 12u);
    std::vector<std::string> reports, clips;
    for (const auto& r : requests) {
        EXPECT_EQ(r.answered_status, 200);
        const std::string content = r.content();
        (content.rfind("report ", 0) == 0 ? reports : clips).push_back(content);
    }
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(reports[i - 1], "report " + std::to_string(i));
        EXPECT_EQ(clips[i - 1], "**録画クリップ #" + std::to_string(i) + "**");
    }
    // Twelve posts take three buckets: two waits for a reset, no more.
    EXPECT_GE(fake_clock.monotonic() - t0, 4.0);
    EXPECT_LE(fake_clock.monotonic() - t0, 4.1);
    EXPECT_EQ(log.text().find("再送します"), std::string::npos) << log.text();
}

// The test server's own refusal, read by the outbox in the units of the path
// it was made to: each waits for the bucket's reset, whatever the version.
TEST_F(OutboxTest, TheServersRefusalIsReadInTheUnitsOfEachVersion) {
    for (const std::string& path :
         {"/api/v6/webhooks/1/" + TOKEN, "/api/v9/webhooks/1/" + TOKEN, "/api/v10/webhooks/1/" + TOKEN}) {
        SCOPED_TRACE(path);
        test::TempWorkDir dir;
        reset_webhook_pacing();
        HttpTestServer s;
        DISCORD_WEBHOOK_URL.set(s.url(path));
        // Five posts from elsewhere empty the bucket half a second before ours.
        for (int i = 0; i < 5; ++i) send_notification("x", "y");
        reset_webhook_pacing();
        fake_clock.advance(0.5);
        Outbox box("outbox");
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true));
        const double t = fake_clock.monotonic();
        EXPECT_NEAR(box.pump(Lane::Reports) - t, 1.5, 1e-6);
        EXPECT_EQ(s.rate_limited(), 1u);
        fake_clock.advance(1.5);
        EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
        EXPECT_EQ(s.requests().back().answered_status, 200);
    }
}

TEST_F(OutboxTest, EachLaneKeepsItsOrderAndAReportNeverWaitsBehindAClip) {
    Outbox box("outbox");
    box.enqueue_message(Lane::Clips, "▶️ **手動録画を1分間開始します...**", std::nullopt, false);
    box.enqueue_clip(make_clip("rec_20270115_093000.mp4"), 1);
    box.enqueue_message(Lane::Reports, "**不在監視**\n人物を検知(1人)", std::string("jpeg-a"), true);
    box.enqueue_clip(make_clip("rec_20270115_093030.avi"), 2);
    box.enqueue_message(Lane::Clips, "✅ **指定時間の録画が完了しました。**", std::nullopt, false);
    box.enqueue_message(Lane::Reports, "**人数変化監視**\n2人→3人", std::nullopt, true);

    // The reports go out while the clip lane has not moved.
    box.pump(Lane::Reports);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(box.pending(Lane::Clips), 4u);
    // The sixth post waits for the webhook's bucket (5 posts) to fill again.
    fake_clock.set(box.pump(Lane::Clips));
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_TRUE(std::isinf(box.pump(Lane::Clips)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    std::vector<std::string> contents;
    for (const auto& r : requests) contents.push_back(r.content());
    EXPECT_EQ(contents,
              (std::vector<std::string>{"**不在監視**\n人物を検知(1人)", "**人数変化監視**\n2人→3人",
                                        "▶️ **手動録画を1分間開始します...**", "**録画クリップ #1**",
                                        "**録画クリップ #2**", "✅ **指定時間の録画が完了しました。**"}));
    // The forms are those of the direct posts.
    const auto report = requests[0].parts();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[1].filename, "snapshot.jpg");
    EXPECT_EQ(report[1].content_type, "image/jpeg");
    EXPECT_EQ(report[1].body, "jpeg-a");
    EXPECT_TRUE(requests[1].parts().empty()) << "no snapshot: the text-only form";
    const auto mp4 = requests[3].parts();
    ASSERT_EQ(mp4.size(), 2u);
    EXPECT_EQ(mp4[1].filename, "rec_20270115_093000.mp4");
    EXPECT_EQ(mp4[1].content_type, "video/mp4");
    EXPECT_EQ(mp4[1].body, std::string(2048, 'v'));
    EXPECT_EQ(requests[4].parts()[1].content_type, "video/x-msvideo");
    // Delivered clips are gone from everywhere.
    EXPECT_TRUE(entries_in("outbox").empty());
    EXPECT_FALSE(fs::exists("rec_20270115_093000.mp4"));
    EXPECT_NE(last_line_with("録画クリップ(rec_20270115_093000.mp4)をDiscordに送信しました。"), "");
    EXPECT_NE(last_line_with("ローカルファイル(rec_20270115_093030.avi)を削除しました。"), "");
}

TEST_F(OutboxTest, AReportSentLateSaysWhenItHappened) {
    Outbox box("outbox");
    server.set_status(500);
    const double made = fake_clock.now();
    box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    box.enqueue_message(Lane::Reports, "**人数変化監視**\n2人→3人", std::nullopt, true);
    box.pump(Lane::Reports);  // fails, waits 5 s
    server.set_status(204);
    fake_clock.set(made + 30.0);
    box.pump(Lane::Reports);
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.requests()[1].content(), REPORT) << "30 s is still on time: byte for byte as made";
    EXPECT_EQ(server.requests()[2].content(), "**人数変化監視**\n2人→3人");

    box.enqueue_message(Lane::Reports, REPORT, std::string("jpeg"), true);
    const double made2 = fake_clock.now();
    fake_clock.set(made2 + 30.5);
    box.pump(Lane::Reports);
    ASSERT_EQ(server.request_count(), 4u);
    EXPECT_EQ(server.requests()[3].content(),
              REPORT + "\n検知時刻: " + format_local_time(made2, "%Y-%m-%d %H:%M:%S") + "(再送)");
    EXPECT_EQ(late_line_for(made2).substr(0, 14), "検知時刻: ");
}

// Only a report of something seen carries a detection time; a notice about
// the watch (stopped, resumed, the camera) sent late says when it happened,
// and on time nothing at all.
TEST_F(OutboxTest, ANoticeNeverCarriesADetectionTime) {
    Outbox box("outbox");
    install_outbox(&box);
    struct Row {
        std::string name;
        std::function<void()> queue;
        std::string content;
        std::string late_head;  // the late line's start; "" for none
    };
    const std::vector<Row> rows = {
        {"stopped", [] { queue_notice_from_ui("監視停止", "監視を停止しました。"); },
         "**監視停止**\n監視を停止しました。", "発生時刻: "},
        {"camera lost", [] { queue_notice_message("**カメラ異常**\nx"); }, "**カメラ異常**\nx", "発生時刻: "},
        {"arrival", [] { queue_notification("不在監視", "人物を検知(1人)"); }, REPORT, "検知時刻: "},
        {"recording's end", [] { queue_clip_lane_message("✅ **指定時間の録画が完了しました。**"); },
         "✅ **指定時間の録画が完了しました。**", ""},
    };
    for (const bool late : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + (late ? ", late" : ", on time"));
            server.clear();
            const double made = fake_clock.now();
            row.queue();
            if (late) fake_clock.advance(600.0);
            box.pump(Lane::Reports);
            box.pump(Lane::Clips);
            ASSERT_EQ(server.request_count(), 1u);
            const std::string expected =
                late && !row.late_head.empty()
                    ? row.content + "\n" + row.late_head + format_local_time(made, "%Y-%m-%d %H:%M:%S") + "(再送)"
                    : row.content;
            EXPECT_EQ(server.requests()[0].content(), expected);
            fake_clock.advance(10.0);
        }
    }
}

// The quit's wait for the report lane: over once the lane is sent, and given
// up within its bound when the server never answers (the entry stays for the
// next start), or at once when nothing can go out before the bound.
TEST_F(OutboxTest, WaitingForTheReportLaneEndsWhenSentOrWithinItsBound) {
    Outbox box("outbox");
    install_outbox(&box);
    queue_notice_from_ui("監視停止", "監視を停止しました。");
    std::thread sender([&] { box.pump(Lane::Reports); });
    EXPECT_TRUE(wait_for_queued_reports(20.0));
    sender.join();
    ASSERT_EQ(server.request_count(), 1u) << "sent by the time the wait ends";
    EXPECT_EQ(server.requests()[0].content(), "**監視停止**\n監視を停止しました。");

    HttpTestServer silent;
    silent.set_behaviour(HttpTestServer::Behaviour::Silent);
    DISCORD_WEBHOOK_URL.set(silent.url(WEBHOOK_PATH));
    set_webhook_timeouts({2000ms, 2000ms, 4000ms});
    queue_notice_from_ui("監視停止", "監視を停止しました。");
    sender = std::thread([&] { box.pump(Lane::Reports); });
    ASSERT_TRUE(silent.wait_for_requests(1, 20.0));
    EXPECT_FALSE(wait_for_queued_reports(0.5));
    sender.join();  // the post's own time-out
    EXPECT_EQ(entries_in("outbox").size(), 1u) << "kept for the next start";

    // The lane now waits out its backoff, which ends after the bound: no wait.
    DISCORD_WEBHOOK_URL.set(server.url(WEBHOOK_PATH));
    EXPECT_FALSE(box.wait_until_sent(Lane::Reports, 3.0));
    EXPECT_EQ(box.pending(Lane::Reports), 1u);
}

// A week of reports that waited (Discord blocked, say), some left by the last
// run and some made in this one: a report made now goes out before them, and
// so does one made a couple of minutes ago; then the backlog in its order.
// The clip lane keeps its order whatever the age.
TEST_F(OutboxTest, AReportMadeNowGoesBeforeReportsThatWaitedAndTheClipLaneKeepsItsOrder) {
    server.set_bucket(0);
    const auto first_line = [](const ReceivedRequest& r) { return r.content().substr(0, r.content().find('\n')); };
    std::vector<std::string> backlog;
    const auto queue_backlog = [&](Outbox& box, const std::string& run) {
        for (int i = 1; i <= 15; ++i) {
            backlog.push_back(run + " " + std::to_string(i));
            ASSERT_TRUE(box.enqueue_message(Lane::Reports, backlog.back() + "\n人物を検知(1人)", std::nullopt, true));
            fake_clock.advance(600.0);
        }
        ASSERT_TRUE(box.enqueue_message(Lane::Clips, "clip lane " + run, std::nullopt, false));
    };
    {
        Outbox last_run("outbox");
        queue_backlog(last_run, "last run");
    }
    fake_clock.advance(86400.0);
    Outbox box("outbox");
    queue_backlog(box, "this run");
    fake_clock.advance(86400.0);
    ASSERT_TRUE(box.enqueue_message(Lane::Reports, "two minutes ago\n人物を検知(1人)", std::nullopt, true));
    ASSERT_TRUE(box.enqueue_message(Lane::Clips, "clip lane two minutes ago", std::nullopt, false));
    fake_clock.advance(120.0);
    ASSERT_TRUE(box.enqueue_message(Lane::Reports, "now\n人物を検知(2人)", std::nullopt, true));

    EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
    std::vector<std::string> order;
    for (const ReceivedRequest& r : server.take_requests()) order.push_back(first_line(r));
    std::vector<std::string> expected{"two minutes ago", "now"};
    expected.insert(expected.end(), backlog.begin(), backlog.end());
    EXPECT_EQ(order, expected);

    EXPECT_TRUE(std::isinf(box.pump(Lane::Clips)));
    order.clear();
    for (const ReceivedRequest& r : server.take_requests()) order.push_back(first_line(r));
    EXPECT_EQ(order,
              (std::vector<std::string>{"clip lane last run", "clip lane this run", "clip lane two minutes ago"}));
}

// A fresh report goes first through a backlog paced by the webhook's bucket:
// it is the next post once the bucket lets one through.
TEST_F(OutboxTest, AFreshReportIsTheNextPostThroughAPacedBacklog) {
    Outbox box("outbox");
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, "old\n人物を検知(1人)", std::nullopt, true));
    }
    fake_clock.advance(3600.0);
    const double due = box.pump(Lane::Reports);  // the bucket (5 per 2 s) stops it
    ASSERT_EQ(server.request_count(), 5u);
    ASSERT_TRUE(box.enqueue_message(Lane::Reports, "now\n人物を検知(2人)", std::nullopt, true));
    fake_clock.set(due);
    box.pump(Lane::Reports);
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), 5u);
    EXPECT_EQ(requests[5].content(), "now\n人物を検知(2人)");
}

TEST_F(OutboxTest, PermanentFailuresDropAReportAndKeepAClipInTheWorkingDirectory) {
    server.set_status(404);
    Outbox box("outbox");
    box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    box.enqueue_clip(make_clip("rec_20270115_093000.mp4"), 4);
    EXPECT_FALSE(fs::exists("rec_20270115_093000.mp4")) << "the clip moved into the outbox";
    box.pump(Lane::Reports);
    box.pump(Lane::Clips);
    EXPECT_EQ(server.request_count(), 2u) << "each posted once, never again";
    fake_clock.advance(3600);
    box.pump(Lane::Reports);
    box.pump(Lane::Clips);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(entries_in("outbox").empty());
    ASSERT_TRUE(fs::exists("rec_20270115_093000.mp4")) << "kept as the only copy";
    EXPECT_EQ(test::read_file("rec_20270115_093000.mp4"), std::string(2048, 'v'));
    EXPECT_NE(last_line_with("録画クリップの送信に失敗しました: HTTPエラー 404 Not Found。この投稿は再送しません。"),
              "");
    EXPECT_NE(last_line_with("送信できなかったため、ローカルファイル(rec_20270115_093000.mp4)を残しました。"), "");
}

TEST_F(OutboxTest, EntriesLeftAtQuitAreSentAfterTheNextStartInOrder) {
    {
        Outbox box("outbox");
        box.enqueue_message(Lane::Reports, "**不在監視**\n人物を検知(1人)", std::string("jpeg"), true);
        box.enqueue_clip(make_clip("rec_20270115_093000.mp4"), 1);
        box.enqueue_message(Lane::Reports, "**不在監視**\n人物を検知(2人)", std::nullopt, true);
    }
    log.clear();
    Outbox box("outbox");
    EXPECT_NE(last_line_with("送信箱に未送信の投稿が3件あります。"), "");
    EXPECT_EQ(box.pending(Lane::Reports), 2u);
    EXPECT_EQ(box.pending(Lane::Clips), 1u);
    box.enqueue_message(Lane::Reports, "**不在監視**\n人物を検知(3人)", std::nullopt, true);
    box.pump(Lane::Reports);
    box.pump(Lane::Clips);
    std::vector<std::string> contents;
    for (const auto& r : server.requests()) contents.push_back(r.content());
    EXPECT_EQ(contents, (std::vector<std::string>{"**不在監視**\n人物を検知(1人)", "**不在監視**\n人物を検知(2人)",
                                                  "**不在監視**\n人物を検知(3人)", "**録画クリップ #1**"}));
    EXPECT_TRUE(entries_in("outbox").empty());
}

TEST_F(OutboxTest, TornEntriesAreRemovedAtStartAndAClipInOneIsKept) {
    fs::create_directories("outbox/.tmp-000000000007");
    write_bytes("outbox/.tmp-000000000007/entry.json", R"({"kind":"clip","fi)");
    write_bytes("outbox/.tmp-000000000007/rec_20270115_093000.mp4", "clip bytes");
    fs::create_directories("outbox/r-000000000008");
    write_bytes("outbox/r-000000000008/entry.json", "{not json");
    fs::create_directories("outbox/.tmp-000000000009");
    write_bytes("outbox/.tmp-000000000009/snapshot.jpg", "half a pictu");
    {
        Outbox box("outbox");
        box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    }
    // A whole entry beside the torn ones is kept.
    log.clear();
    Outbox box("outbox");
    EXPECT_EQ(box.pending(Lane::Reports), 1u);
    EXPECT_EQ(entries_in("outbox").size(), 1u);
    EXPECT_EQ(test::read_file("rec_20270115_093000.mp4"), "clip bytes");
    box.pump(Lane::Reports);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].content(), REPORT);
}

TEST_F(OutboxTest, TornEntryLinesAreSaidOnce) {
    fs::create_directories("outbox/.tmp-000000000003");
    Outbox box("outbox");
    EXPECT_NE(last_line_with("送信箱の書きかけのエントリ(.tmp-000000000003)を削除しました。"), "");
    EXPECT_TRUE(entries_in("outbox").empty());
}

// A folder named outbox may hold what is not the outbox's: files, folders of
// other names, a file or a link under an entry's name. Start-up removes only
// its own torn entries and says once what it leaves.
TEST_F(OutboxTest, StartUpLeavesWhatIsNotTheOutboxsOwn) {
    fs::create_directories("outbox/photos");
    write_bytes("outbox/photos/cat.jpg", "a cat");
    write_bytes("outbox/notes.txt", "notes");
    write_bytes("outbox/r-000000000004", "a file under an entry's name");
    fs::create_directories("outbox/r-12");
    write_bytes("outbox/r-12/entry.json", "{}");
    fs::create_directories("outbox/.tmp-mine");
    write_bytes("outbox/.tmp-mine/rec_20270115_093000.mp4", "their clip");
    fs::create_directories("outbox/r-000000000008");
    write_bytes("outbox/r-000000000008/entry.json", "{not json");
    fs::create_directories("outbox/.tmp-c-000000000009");
    write_bytes("outbox/.tmp-c-000000000009/entry.json", R"({"kind":"clip","file":"rec_20270115_094000.mp4"})");
    std::vector<std::string> foreign = {".tmp-mine", "notes.txt", "photos", "r-000000000004", "r-12"};
#ifndef _WIN32
    fs::create_directories("elsewhere");
    write_bytes("elsewhere/rec_20270115_095000.mp4", "a clip elsewhere");
    fs::create_directory_symlink("../elsewhere", "outbox/c-000000000006");
    foreign.push_back("c-000000000006");
#endif
    std::sort(foreign.begin(), foreign.end());
    {
        Outbox box("outbox");
        box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    }
    log.clear();
    Outbox box("outbox");
    EXPECT_EQ(box.pending(Lane::Reports), 1u);
    EXPECT_EQ(box.pending(Lane::Clips), 0u);
    std::vector<std::string> left;
    for (const fs::path& p : entries_in("outbox")) left.push_back(p.filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = foreign;
    expected.push_back("r-000000000010");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(test::read_file("outbox/photos/cat.jpg"), "a cat");
    EXPECT_EQ(test::read_file("outbox/notes.txt"), "notes");
    EXPECT_EQ(test::read_file("outbox/.tmp-mine/rec_20270115_093000.mp4"), "their clip");
    EXPECT_FALSE(fs::exists("rec_20270115_093000.mp4"));
#ifndef _WIN32
    EXPECT_EQ(test::read_file("elsewhere/rec_20270115_095000.mp4"), "a clip elsewhere");
    EXPECT_FALSE(fs::exists("rec_20270115_095000.mp4"));
#endif
    int said = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("送信箱のものではない項目") != std::string::npos) ++said;
    }
    EXPECT_EQ(said, 1);
    EXPECT_NE(last_line_with("送信箱のフォルダ(outbox)に送信箱のものではない項目が" + std::to_string(foreign.size()) +
                             "件あります。削除せずに残します: " + foreign[0]),
              "");
    box.pump(Lane::Reports);
    ASSERT_EQ(server.request_count(), 1u);
}

// An entry's file is a plain name of a file in the entry's own folder. One
// naming anything else (a restored backup, another program, a hand-edit) is
// broken: one line, and nothing outside its folder is read, posted or
// removed. Each name is tried in a committed entry found at start, in one
// left uncommitted, and in an entry whose entry.json changed after the start.
TEST_F(OutboxTest, AnEntryNamingAFileOutsideItsFolderIsBrokenAndTouchesNothingThere) {
    const std::string secret = R"({"discordWebhookUrl": "https://discord.com/api/webhooks/1/)" + TOKEN + "\"}";
    struct Row {
        std::string name;
        std::function<std::string(const fs::path& folder)> file;  // the name, after making what it names
        bool sent;
    };
    const std::vector<Row> rows = {
        {"plain",
         [](const fs::path& f) {
             write_bytes(f / "rec_20270115_093000.mp4", "clip");
             return std::string("rec_20270115_093000.mp4");
         },
         true},
        {"../x", [](const fs::path&) { return std::string("../../config.json"); }, false},
        {"a/b",
         [](const fs::path& f) {
             fs::create_directories(f / "a");
             write_bytes(f / "a/b", "clip");
             return std::string("a/b");
         },
         false},
        {"absolute", [](const fs::path&) { return path_text(fs::absolute("config.json")); }, false},
        {"empty", [](const fs::path&) { return std::string(); }, false},
        {".", [](const fs::path&) { return std::string("."); }, false},
#ifndef _WIN32
        {"a\\b",
         [](const fs::path& f) {
             write_bytes(f / "a\\b", "clip");
             return std::string("a\\b");
         },
         false},
        {"symbolic link out",
         [](const fs::path& f) {
             fs::create_symlink(fs::absolute("config.json"), f / "rec_link.mp4");
             return std::string("rec_link.mp4");
         },
         false},
        {"hard link out",
         [](const fs::path& f) {
             fs::create_hard_link("config.json", f / "rec_hard.mp4");
             return std::string("rec_hard.mp4");
         },
         false},
#endif
    };
    enum class Where { Committed, Uncommitted, ChangedAfterStart };
    server.set_bucket(0);  // no pacing between the rows
    for (const Row& row : rows) {
        for (const bool clip : {true, false}) {
            for (const Where where : {Where::Committed, Where::Uncommitted, Where::ChangedAfterStart}) {
                SCOPED_TRACE(row.name + (clip ? " clip" : " report") + " where " + std::to_string(int(where)));
                test::TempWorkDir dir;
                server.clear();
                write_bytes("config.json", secret);
                std::optional<Outbox> box;
                fs::path folder = "outbox/c-000000000001";
                if (!clip) folder = "outbox/r-000000000001";
                if (where == Where::Uncommitted) folder = "outbox/.tmp-" + path_text(folder.filename());
                if (where == Where::ChangedAfterStart) {
                    box.emplace("outbox");
                    if (clip) {
                        write_bytes("rec_20270115_093000.mp4", "clip");
                        ASSERT_TRUE(box->enqueue_clip("rec_20270115_093000.mp4", 1));
                    } else {
                        ASSERT_TRUE(box->enqueue_message(Lane::Reports, REPORT, std::string("jpeg"), true));
                    }
                    folder = entries_in("outbox").at(0);
                    fs::remove(folder / (clip ? "rec_20270115_093000.mp4" : "snapshot.jpg"));
                } else {
                    fs::create_directories(folder);
                }
                const std::string file = row.file(folder);
                nlohmann::json doc = {{"kind", clip ? "clip" : "message"}, {"file", file}, {"made_at", 1.8e9}};
                if (clip) {
                    doc["chunk"] = 1;
                } else {
                    doc["content"] = REPORT;
                    doc["late_line"] = false;
                }
                fs::remove(folder / "entry.json");
                write_bytes(folder / "entry.json", doc.dump());
                log.clear();
                if (where != Where::ChangedAfterStart) box.emplace("outbox");
                box->pump(clip ? Lane::Clips : Lane::Reports);
                EXPECT_EQ(test::read_file("config.json"), secret) << "the file outside stays";
                EXPECT_TRUE(entries_in("outbox").empty()) << "the entry is gone either way";
                for (const ReceivedRequest& r : server.requests()) {
                    EXPECT_EQ(r.body.find(TOKEN), std::string::npos) << "the file outside is never posted";
                }
                if (row.sent) {
                    ASSERT_EQ(server.request_count(), 1u);
                    EXPECT_EQ(server.requests()[0].parts().at(1).body, "clip");
                    continue;
                }
                EXPECT_EQ(server.request_count(), 0u);
                int said = 0;
                for (const std::string& line : log.lines()) said += line.find("-000000000001)") != std::string::npos;
                EXPECT_EQ(said, 1) << log.text();
            }
        }
    }
}

// A commit that stays refused (an anti-virus scan holding a file, on
// Windows) keeps the whole entry: it is not posted at once as well, and the
// next start commits and sends it once, in its place in the lane. A clip's
// move that stays refused leaves the clip where it was. A refusal of a
// moment is only a delay.
TEST_F(OutboxTest, AnEntryWhoseCommitIsRefusedIsSentOnceAfterTheNextStart) {
    {
        Outbox box("outbox");
        install_outbox(&box);
        fail_renames_for_tests(4);
        queue_report_message("a moment");
        EXPECT_EQ(box.pending(Lane::Reports), 1u);
        fail_renames_for_tests(1000);
        queue_report_message("kept");
        queue_clip(make_clip("rec_20270115_093000.mp4"), 1);
        fail_renames_for_tests(0);
        EXPECT_EQ(server.request_count(), 0u) << "nothing is posted at once";
        EXPECT_EQ(box.pending(Lane::Reports), 1u);
        EXPECT_EQ(box.pending(Lane::Clips), 0u);
        EXPECT_EQ(test::read_file("rec_20270115_093000.mp4"), std::string(2048, 'v'));
        EXPECT_NE(last_line_with("を確定できませんでした"), "");
        EXPECT_NE(last_line_with("。次回の起動時に送信します。"), "");
        install_outbox(nullptr);
    }
    // A clip entry built whole whose commit was refused, and one whose clip
    // never moved in (its entry.json comes first).
    fs::create_directories("outbox/.tmp-c-000000000020");
    write_bytes("outbox/.tmp-c-000000000020/entry.json",
                R"({"kind":"clip","file":"rec_20270115_094000.mp4","chunk":2,"made_at":1.8e9})");
    write_bytes("outbox/.tmp-c-000000000020/rec_20270115_094000.mp4", "clip bytes");
    fs::create_directories("outbox/.tmp-c-000000000021");
    write_bytes("outbox/.tmp-c-000000000021/entry.json",
                R"({"kind":"clip","file":"rec_20270115_095000.mp4","chunk":3,"made_at":1.8e9})");

    // Refused again at this start: kept for the one after, and a new entry
    // takes a name of its own.
    fail_renames_for_tests(1000);
    {
        Outbox box("outbox");
        fail_renames_for_tests(0);
        EXPECT_EQ(box.pending(Lane::Reports), 1u);
        EXPECT_EQ(box.pending(Lane::Clips), 0u);
        EXPECT_NE(last_line_with("次回の起動時にもう一度試します。"), "");
        EXPECT_NE(last_line_with("書きかけのエントリ(.tmp-c-000000000021)を削除しました。"), "");
        box.enqueue_message(Lane::Reports, "after", std::nullopt, true);
    }
    log.clear();
    Outbox box("outbox");
    EXPECT_NE(last_line_with("を確定しました。"), "");
    EXPECT_EQ(box.pending(Lane::Reports), 3u);
    EXPECT_EQ(box.pending(Lane::Clips), 1u);
    box.pump(Lane::Reports);
    box.pump(Lane::Clips);
    std::vector<std::string> contents;
    for (const auto& r : server.requests()) contents.push_back(r.content());
    EXPECT_EQ(contents, (std::vector<std::string>{"a moment", "kept", "after", "**録画クリップ #2**"}));
    EXPECT_TRUE(entries_in("outbox").empty());
}

TEST_F(OutboxTest, TheSizeBoundDeletesTheOldestClipsNeverAReport) {
    server.set_status(500);
    Outbox box("outbox", 5000);
    box.enqueue_message(Lane::Reports, REPORT, std::string(1500, 'j'), true);
    box.enqueue_clip(make_clip("rec_1.mp4", 1000), 1);
    box.enqueue_clip(make_clip("rec_2.mp4", 1000), 2);
    EXPECT_EQ(box.pending(Lane::Clips), 2u);
    box.enqueue_clip(make_clip("rec_3.mp4", 1000), 3);
    box.enqueue_clip(make_clip("rec_4.mp4", 1000), 4);
    EXPECT_LE(box.stored_bytes(), 5000u);
    EXPECT_NE(last_line_with("未送信の最も古い録画クリップ(rec_1.mp4)を削除しました。"), "");
    EXPECT_EQ(box.pending(Lane::Reports), 1u);
    EXPECT_LT(box.pending(Lane::Clips), 4u);

    // Reports alone beyond the bound all stay.
    for (int i = 0; i < 5; ++i) box.enqueue_message(Lane::Reports, REPORT, std::string(1500, 'j'), true);
    EXPECT_EQ(box.pending(Lane::Reports), 6u);
    EXPECT_EQ(box.pending(Lane::Clips), 0u);

    server.set_status(204);
    box.pump(Lane::Clips);
    // The sixth post waits for the webhook's bucket (5 posts) to fill again.
    fake_clock.set(box.pump(Lane::Reports));
    EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
    EXPECT_EQ(server.request_count(), 6u);
}

TEST_F(OutboxTest, EntriesArePrivateAndHoldNoUrlOrToken) {
    server.set_status(503);
    fs::create_directories("outbox");
    fs::permissions("outbox", fs::perms::all, fs::perm_options::replace);
    Outbox box("outbox");
    box.enqueue_message(Lane::Reports, REPORT, std::string("jpeg"), true);
    box.enqueue_clip(make_clip("rec_20270115_093000.mp4"), 1);
    box.enqueue_message(Lane::Clips, "✅ **指定時間の録画が完了しました。**", std::nullopt, false);
    box.pump(Lane::Reports);
    box.pump(Lane::Clips);
    if (kPosixModes) {
        EXPECT_EQ(mode_of("outbox"), 0700u);
    }
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator("outbox")) {
        if (item.is_directory()) {
            if (kPosixModes) {
                EXPECT_EQ(mode_of(item.path()), 0700u) << item.path();
            }
            continue;
        }
        ++files;
        if (kPosixModes) {
            EXPECT_EQ(mode_of(item.path()), 0600u) << item.path();
        }
        const std::string bytes = test::read_file(item.path());
        EXPECT_EQ(bytes.find(TOKEN), std::string::npos) << item.path();
        EXPECT_EQ(bytes.find("112233445566778899"), std::string::npos) << item.path();
        EXPECT_EQ(bytes.find("127.0.0.1"), std::string::npos) << item.path();
    }
    EXPECT_EQ(files, 5u) << "three entry.json, a snapshot and a clip";
    EXPECT_EQ(log.text().find(TOKEN), std::string::npos);
}

// The writer closed the clip without a sync. Its bytes reach the disk before
// the rename that moves it into its entry, and the entry is committed only
// after that: a power cut never leaves a committed entry with a short clip.
// A link in the clip's place is refused, its target left as it was.
TEST_F(OutboxTest, AClipIsSyncedBeforeItMovesIntoItsEntry) {
    Outbox box("outbox");
    const std::string clip = make_clip("rec_20270115_093000.mp4");
    fs::permissions(clip, static_cast<fs::perms>(0644), fs::perm_options::replace);
    std::vector<std::string> trace;
    observe_file_syncs_for_tests([&](const fs::path& p) {
        trace.push_back(p.filename().string() + (fs::exists(clip) ? " in place" : " moved") +
                        (box.pending(Lane::Clips) == 0 ? ", uncommitted" : ", committed"));
    });
    const bool queued = box.enqueue_clip(clip, 1);
    observe_file_syncs_for_tests(nullptr);
    ASSERT_TRUE(queued);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "rec_20270115_093000.mp4 in place, uncommitted"), trace.end())
        << ::testing::PrintToString(trace);
    if (!kPosixModes) return;  // no modes, and making a link needs a right users lack
    for (const auto& item : fs::recursive_directory_iterator("outbox")) {
        if (item.is_regular_file()) {
            EXPECT_EQ(mode_of(item.path()), 0600u) << item.path();
        }
    }

    write_bytes("elsewhere.mp4", "not a clip");
    fs::permissions("elsewhere.mp4", static_cast<fs::perms>(0644), fs::perm_options::replace);
    fs::create_symlink("elsewhere.mp4", "rec_20270115_093030.mp4");
    EXPECT_FALSE(box.enqueue_clip("rec_20270115_093030.mp4", 2));
    EXPECT_EQ(box.pending(Lane::Clips), 1u);
    EXPECT_EQ(mode_of("elsewhere.mp4"), 0644u);
    EXPECT_EQ(test::read_file("elsewhere.mp4"), "not a clip");
}

// Waits follow the monotonic clock: a wall clock set back an hour does not
// postpone a retry by the hour, nor does one set forward bring it early.
TEST_F(OutboxTest, AChangeOfTheWallClockNeitherPostponesNorHastensARetry) {
    for (const double shift : {-3600.0, 3600.0}) {
        SCOPED_TRACE(shift);
        server.set_status(500);
        Outbox box("outbox");
        box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
        const size_t before = server.request_count();
        box.pump(Lane::Reports);
        fake_clock.shift_wall(shift);
        fake_clock.advance(4.0);
        box.pump(Lane::Reports);
        EXPECT_EQ(server.request_count(), before + 1) << "not before its 5 s";
        server.set_status(204);
        fake_clock.advance(1.0);
        EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
        EXPECT_EQ(server.request_count(), before + 2) << "after its 5 s";
        fake_clock.shift_wall(-shift);
    }
}

TEST_F(OutboxTest, WithoutAUrlEntriesWaitWithOneLineAndNothingNewIsQueued) {
    Outbox box("outbox");
    install_outbox(&box);
    box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    DISCORD_WEBHOOK_URL.set("");
    const double now = fake_clock.now();
    EXPECT_DOUBLE_EQ(box.pump(Lane::Reports) - now, Outbox::URL_RECHECK_SEC);
    box.pump(Lane::Reports);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(box.pending(Lane::Reports), 1u);
    size_t said = 0;
    for (const auto& line : log.lines()) {
        if (line == "Discord Webhook URLが未設定のため、未送信の投稿(1件)は送信箱で待機します。") ++said;
    }
    EXPECT_EQ(said, 1u);

    // As before the outbox: no URL, nothing is queued.
    queue_notification("不在監視", "人物を検知(1人)", test::solid_frame(32, 32));
    queue_clip_lane_message("✅ **指定時間の録画が完了しました。**");
    queue_clip(make_clip("rec_20270115_093000.mp4"), 1);
    EXPECT_EQ(box.pending(Lane::Reports), 1u);
    EXPECT_EQ(box.pending(Lane::Clips), 0u);
    EXPECT_TRUE(fs::exists("rec_20270115_093000.mp4"));
    EXPECT_NE(last_line_with("送信できなかったため、ローカルファイル(rec_20270115_093000.mp4)を残しました。"), "");

    // The entry goes to the URL configured when it is sent.
    HttpTestServer other;
    DISCORD_WEBHOOK_URL.set(other.url("/api/webhooks/1/another"));
    box.pump(Lane::Reports);
    EXPECT_EQ(other.request_count(), 1u);
}

TEST_F(OutboxTest, QueueNotificationCarriesTheFrameAsSnapshot) {
    Outbox box("outbox");
    install_outbox(&box);
    queue_notification("不在監視", "人物を検知(2人)", test::solid_frame(64, 48));
    box.pump(Lane::Reports);
    ASSERT_EQ(server.request_count(), 1u);
    const auto parts = server.requests()[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "**不在監視**\n人物を検知(2人)");
    EXPECT_EQ(test::decode_image(parts[1].body).size(), cv::Size(64, 48));
}

// A folder that cannot take the entry: the message is posted at once rather
// than lost, and a clip stays where it is.
TEST_F(OutboxTest, WithoutAWorkingOutboxAMessageIsPostedAtOnce) {
    queue_notification("不在監視", "人物を検知(1人)", test::solid_frame(32, 32));
    ASSERT_EQ(server.request_count(), 1u) << "no outbox installed";
    EXPECT_EQ(server.requests()[0].parts()[0].body, "**不在監視**\n人物を検知(1人)");
}

// A disk that takes nothing (full, or the folder gone): the recording's end
// post and a report are held in memory and tried like any entry until they
// are delivered, not posted once and lost; a clip stays in the working
// directory with its line. Past the bound of messages held, a message is
// posted at once, once.
TEST_F(OutboxTest, MessagesTheDiskCannotTakeAreHeldInMemoryForTheRetries) {
    for (const bool folder_gone : {false, true}) {
        SCOPED_TRACE(folder_gone ? "the folder gone" : "a full disk");
        test::TempWorkDir dir;
        server.clear();
        server.set_bucket(0);
        Outbox box("outbox");
        install_outbox(&box);
        if (folder_gone) {
            fs::remove_all("outbox");
            write_bytes("outbox", "a file where the folder was");
        } else {
            inject_save_fault_for_tests(SaveFault::Write);
        }
        server.set_status(503);
        log.clear();
        queue_clip_lane_message("✅ **指定時間の録画が完了しました。**");
        queue_notification("不在監視", "人物を検知(1人)", test::solid_frame(32, 32));
        EXPECT_EQ(server.request_count(), 0u) << "nothing posted at once";
        EXPECT_NE(last_line_with("送信できるまでメモリ上に保持します"), "") << log.text();
        const double t0 = fake_clock.monotonic();
        EXPECT_DOUBLE_EQ(box.pump(Lane::Clips) - t0, 5.0);
        EXPECT_DOUBLE_EQ(box.pump(Lane::Reports) - t0, 5.0);
        ASSERT_EQ(server.request_count(), 2u);
        server.set_status(204);
        fake_clock.advance(5.0);
        EXPECT_TRUE(std::isinf(box.pump(Lane::Clips)));
        EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[2].form().at("content"), "✅ **指定時間の録画が完了しました。**");
        const auto parts = requests[3].parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].body, "**不在監視**\n人物を検知(1人)");
        EXPECT_EQ(parts[1].filename, "snapshot.jpg");
        EXPECT_FALSE(test::decode_image(parts[1].body).empty());
        EXPECT_EQ(box.counts(Lane::Clips).delivered, 1u);
        EXPECT_EQ(box.counts(Lane::Reports).delivered, 1u);

        write_bytes("rec_20270115_093000.mp4", "clip");
        queue_clip("rec_20270115_093000.mp4", 1);
        EXPECT_EQ(test::read_file("rec_20270115_093000.mp4"), "clip");
        EXPECT_NE(last_line_with("送信できなかったため、ローカルファイル(rec_20270115_093000.mp4)を残しました。"), "");

        server.clear();
        for (size_t i = 0; i < Outbox::MAX_IN_MEMORY; ++i) queue_report_message("held " + std::to_string(i));
        EXPECT_EQ(server.request_count(), 0u);
        queue_report_message("one too many");
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].form().at("content"), "one too many");
        inject_save_fault_for_tests(SaveFault::None);
        install_outbox(nullptr);
    }
}

// The UI thread's posts (the mode change, the end, the resume notice, the
// recording's start post) never wait for the network, even where no outbox
// takes them and they are posted at once: that post runs on a thread of its
// own, so a server that never answers freezes nothing.
TEST_F(OutboxTest, WithoutAnOutboxThePostsOfTheUiThreadDoNotWaitForTheNetwork) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"notice", [] { queue_notice_from_ui("監視停止", "監視を停止しました。"); },
         "**監視停止**\n監視を停止しました。"},
        {"start post", [] { queue_clip_lane_message_from_ui("▶️ **手動録画を1分間開始します...**"); },
         "▶️ **手動録画を1分間開始します...**"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer silent;
        silent.set_behaviour(HttpTestServer::Behaviour::Silent);
        set_webhook_timeouts({1000ms, 1000ms, 2000ms});
        DISCORD_WEBHOOK_URL.set(silent.url(WEBHOOK_PATH));
        log.clear();
        c.call();
        // Returned before the post could have timed out.
        EXPECT_EQ(last_line_with("Discord通知エラー: "), "") << log.text();
        ASSERT_TRUE(silent.wait_for_requests(1, 10.0));
        EXPECT_EQ(silent.requests()[0].content(), c.content);
        for (int i = 0; i < 1000 && last_line_with("Discord通知エラー: ").empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_NE(last_line_with("Discord通知エラー: タイムアウト"), "") << "the post had its attempt";
    }
}

// Status posts arrive without a push (Discord's SUPPRESS_NOTIFICATIONS,
// 4096, as a field of its own in either form); reports of people, the camera
// lost, the snapshot post and clips ring. The flag survives the trip through
// the outbox's file and the post at once that stands in for a missing outbox.
TEST_F(OutboxTest, NoticesArriveSilentlyAndReportsRing) {
    struct Case {
        const char* name;
        std::function<void()> queue;
        std::string flags;  // "" : no field at all
        bool multipart;
    };
    server.set_bucket(0);
    const std::vector<Case> cases = {
        {"arrival", [] { queue_notification("不在監視", "人物を検知(1人)", test::solid_frame(32, 32)); }, "", true},
        {"count change", [] { queue_notification("人数変化監視", "2人→3人"); }, "", false},
        {"camera lost", [] { queue_notice_message("**カメラ異常**\nカメラから映像を取得できません。"); }, "", false},
        {"camera back", [] {
             queue_notice_message("**カメラ復旧**\n復旧しました。", encode_snapshot(test::solid_frame(32, 32)),
                                  SUPPRESS_NOTIFICATIONS);
         }, "4096", true},
        {"notice", [] { queue_notice_from_ui("監視開始", "スケジュールにより不在監視を開始しました。"); }, "4096",
         false},
        {"recording start", [] { queue_clip_lane_message_from_ui("▶️ **手動録画を1分間開始します...**"); }, "4096",
         false},
        {"recording end", [] { queue_clip_lane_message("✅ **指定時間の録画が完了しました。**"); }, "4096", false},
    };
    for (const bool with_outbox : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_outbox ? " through the outbox" : " posted at once"));
            server.clear();
            Outbox box("outbox");
            install_outbox(with_outbox ? &box : nullptr);
            c.queue();
            if (with_outbox) {
                box.pump(Lane::Reports);
                box.pump(Lane::Clips);
            }
            ASSERT_TRUE(server.wait_for_requests(1, 10.0));
            const ReceivedRequest request = server.requests().at(0);
            EXPECT_EQ(request.flags(), c.flags);
            EXPECT_EQ(request.content_type().rfind("multipart/form-data", 0) == 0, c.multipart);
            install_outbox(nullptr);
        }
    }
    server.clear();
    queue_clip(make_clip("rec_20270115_093000.mp4"), 1);  // no outbox: kept, not posted
    Outbox box("outbox");
    install_outbox(&box);
    queue_clip(make_clip("rec_20270115_093030.mp4"), 2);
    box.pump(Lane::Clips);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].flags(), "") << "a clip rings";
    EXPECT_TRUE(send_notification("不在監視", "人物を検知(1人)").sent);
    EXPECT_EQ(server.requests().back().flags(), "") << "a report posted by the caller rings";
}

TEST_F(OutboxTest, TheSendersDeliverWithoutBeingAsked) {
    Outbox* box = new Outbox("outbox");  // the senders outlive the test: never destroyed, as in the program
    box->start_senders();
    box->enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    box->enqueue_clip(make_clip("rec_20270115_093000.mp4"), 1);
    ASSERT_TRUE(server.wait_for_requests(2, 20.0));
    ASSERT_TRUE(box->wait_until_empty(20.0));
    EXPECT_TRUE(entries_in("outbox").empty());
}

// A clip goes out as the webhook takes a file: the content part, then the
// file under its own name with the type its extension names (".mp4" exactly:
// anything else is sent as AVI), every byte of it, a large clip too.
TEST_F(OutboxTest, AClipIsPostedWholeUnderItsNameWithItsType) {
    struct Case {
        std::string name;
        size_t bytes;
        std::string type;
    };
    const std::vector<Case> cases{{"rec_20270115_093000.mp4", 4096, "video/mp4"},
                                  {"rec_20270115_093030.avi", 4096, "video/x-msvideo"},
                                  {"rec_20270115_093100.MP4", 4096, "video/x-msvideo"},
                                  {"rec_20270115_093130.avi", 3 * 1024 * 1024 + 17, "video/x-msvideo"}};
    Outbox box("outbox");
    int chunk = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear();
        std::string bytes(c.bytes, '\0');
        cv::randu(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()), 0, 256);
        write_bytes(c.name, bytes);
        ASSERT_TRUE(box.enqueue_clip(c.name, chunk));
        EXPECT_TRUE(std::isinf(box.pump(Lane::Clips)));
        ASSERT_EQ(server.request_count(), 1u);
        const auto request = server.requests()[0];
        EXPECT_EQ(request.target, test::WEBHOOK_POSTED_TARGET);
        const auto parts = request.parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].name, "content");
        EXPECT_FALSE(parts[0].has_filename);
        EXPECT_EQ(parts[0].body, "**録画クリップ #" + std::to_string(chunk) + "**");
        EXPECT_EQ(parts[1].name, "file");
        EXPECT_EQ(parts[1].filename, c.name);
        EXPECT_EQ(parts[1].content_type, c.type);
        EXPECT_EQ(parts[1].body.size(), bytes.size());
        EXPECT_TRUE(parts[1].body == bytes);
        EXPECT_FALSE(fs::exists(c.name));
        ++chunk;
    }
    EXPECT_TRUE(entries_in("outbox").empty());
}

// A clip upload may last longer the larger the clip is: a steady upload of a
// large clip completes past the fixed part of its bound, and one too slow for
// its size ends at the bound and stays in the outbox for the next attempt.
TEST_F(OutboxTest, AClipsUploadBoundGrowsWithTheClip) {
    // 1 MiB clip: a bound of 1 s + 16 x 0.2 s = 4.2 s. The stall bound is
    // longer: the socket buffers take a clip this size at once, and the wait
    // for the answer moves no byte while the server reads.
    set_webhook_timeouts({.message = 1000ms,
                          .clip = 6000ms,
                          .message_whole = 1000ms,
                          .clip_whole = 1000ms,
                          .clip_whole_per_64k = 200ms});
    std::string bytes(1024 * 1024, '\0');
    cv::randu(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()), 0, 256);
    const std::string clip = "rec_20270115_093000.avi";
    struct Case {
        size_t read_rate;
        bool delivered;
    };
    for (const Case& c : {Case{512 * 1024, true}, Case{128 * 1024, false}}) {
        SCOPED_TRACE(c.read_rate);
        test::TempWorkDir dir;
        log.clear();
        server.clear();
        server.set_read_rate(c.read_rate);
        write_bytes(clip, bytes);
        Outbox box("outbox");
        ASSERT_TRUE(box.enqueue_clip(clip, 1));
        const auto start = std::chrono::steady_clock::now();
        box.pump(Lane::Clips);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.delivered) {
            EXPECT_GE(elapsed, 1500ms) << "slower than the fixed part of the bound";
            ASSERT_EQ(server.request_count(), 1u) << log.text();
            EXPECT_TRUE(server.requests()[0].parts().at(1).body == bytes);
            EXPECT_NE(last_line_with("録画クリップ(" + clip + ")をDiscordに送信しました。"), "") << log.text();
            EXPECT_EQ(box.pending(Lane::Clips), 0u);
        } else {
            EXPECT_GE(elapsed, 4200ms);
            EXPECT_LT(elapsed, 6000ms);
            EXPECT_NE(last_line_with("録画クリップの送信に失敗しました: タイムアウト: 送信全体の上限4.2秒を超えました"),
                      "")
                << log.text();
            EXPECT_EQ(box.pending(Lane::Clips), 1u) << "kept for the next attempt";
        }
    }
}

// A redirect is never followed for a clip either: no byte goes to the host
// the Location names, the clip is refused for good and goes back to the
// working directory, and no line names either address.
TEST_F(OutboxTest, AClipIsNotSentOnToARedirectsLocation) {
    HttpTestServer elsewhere;
    const std::string clip = "rec_20270115_093000.mp4";
    Outbox box("outbox");
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.set_redirect(status, elsewhere.url("/elsewhere" + WEBHOOK_PATH));
        log.clear();
        make_clip(clip);
        ASSERT_TRUE(box.enqueue_clip(clip, 3));
        EXPECT_TRUE(std::isinf(box.pump(Lane::Clips)));
        EXPECT_NE(last_line_with("録画クリップの送信に失敗しました: HTTPリダイレクト " + std::to_string(status) + " "),
                  "")
            << log.text();
        EXPECT_NE(last_line_with("送信できなかったため、ローカルファイル(" + clip + ")を残しました。"), "");
        EXPECT_EQ(test::read_file(clip), std::string(2048, 'v'));
        EXPECT_EQ(log.text().find("elsewhere"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find(WEBHOOK_PATH), std::string::npos) << log.text();
        fs::remove(clip);
    }
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Every way a clip's post can fail, with a URL that holds a recognisable
// token: no line repeats it, and the failures are said, not swallowed.
TEST_F(OutboxTest, NoClipFailureRepeatsTheWebhookUrl) {
    set_webhook_timeouts({250ms, 250ms, 1000ms, 1000ms, 0ms});
    const std::string token = "Zq7SeCrEtToKeN4242xYz";
    const std::string id = "987654321098";
    HttpTestServer silent;
    silent.set_behaviour(HttpTestServer::Behaviour::Silent);
    HttpTestServer failing;
    failing.set_status(404);
    const std::string refused = std::to_string(test::refused_port());
    const std::string path = "/api/webhooks/" + id + "/" + token;
    const std::vector<std::string> urls{
        "http://127.0.0.1:" + refused + path,
        silent.url(path),
        failing.url(path),
        "https://127.0.0.1:" + std::to_string(server.port()) + path,  // TLS against a plain server
        "file://" + (work.path() / token).string() + "/http",
        "ftp://127.0.0.1:" + refused + path + "/http",
        "127.0.0.1:" + std::to_string(server.port()) + path + "/http",
        "http://127.0.0.1:99999999" + path,
        "http://127.0.0.1:" + refused + "/%5a" + token.substr(1) + "/" + id,
        "http://webhook:" + token + "@127.0.0.1:" + refused + "/http",
    };
    for (size_t i = 0; i < urls.size(); ++i) {
        const std::string& url = urls[i];
        SCOPED_TRACE(url);
        DISCORD_WEBHOOK_URL.set(url);
        Outbox box("outbox-" + std::to_string(i));
        ASSERT_TRUE(box.enqueue_clip(make_clip("rec_20270115_093000.mp4"), 1));
        box.pump(Lane::Clips);
        EXPECT_NE(last_line_with("録画クリップの送信に失敗しました: "), "") << log.text();
    }
    const std::string logged = log.text();
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
    EXPECT_EQ(logged.find(token.substr(1)), std::string::npos) << logged;
    EXPECT_EQ(logged.find(id), std::string::npos) << logged;
    EXPECT_EQ(logged.find(path), std::string::npos) << logged;
}

}  // namespace
}  // namespace kw
