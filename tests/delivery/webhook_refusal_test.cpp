// Answers in which Discord says the webhook cannot be used, against a real
// server on 127.0.0.1 and the fake tray: what the desktop is told, whether the
// webhook is posted to again, and what the outbox does with what waits.
#include "delivery/queued_posts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/runtime_state.h"
#include "delivery/answer_verdict.h"
#include "discord/http_post.h"
#include "discord/webhook.h"
#include "discord/webhook_refusal.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/webhook_fixture.h"

namespace kw {
namespace {

using test::HttpTestServer;
namespace fs = std::filesystem;

const std::string REPORT = "**不在監視**\n人物を検知(1人)";
const std::string GONE_BODY = R"({"message": "Unknown Webhook", "code": 10015})";
const std::string BAD_TOKEN_BODY = R"({"message": "Invalid Webhook Token", "code": 50027})";
const std::string FORUM_BODY =
    R"({"message": "Webhooks posted to forum channels must have a thread_name or thread_id", "code": 220001})";
const std::string PASTE_NEW_URL = "「設定」→「Discord連携」で新しいWebhook URLを貼り付けてください。";

class WebhookRefusalTest : public test::WebhookFixture {
protected:
    void SetUp() override {
        test::WebhookFixture::SetUp();
        server.set_bucket(0);  // each answer exactly as the test sets it
    }
    void TearDown() override {
        install_outbox(nullptr);
        test::WebhookFixture::TearDown();
    }
    void answer(int status, const std::string& body) {
        server.set_status(status);
        server.set_body(body);
    }
    std::string make_clip(const std::string& name) {
        std::ofstream(work.path() / name, std::ios::binary) << std::string(4096, 'v');
        return name;
    }
    std::vector<std::string> posted_contents() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.content());
        return out;
    }

    test::TempWorkDir work;
};

// Each answer against: told on the desktop, posts to the webhook stopped, and
// what became of the two reports that were waiting.
TEST_F(WebhookRefusalTest, AnswersAgainstNoticeStopAndOutbox) {
    enum class Next { Wait, GiveUp, Retry };
    struct Row {
        std::string name;
        int status;
        std::string body;
        std::string headers;
        bool told;
        std::string told_text;  // a part of the notice
        bool stopped;
        Next next;
        double retry_in;  // Retry: seconds
    };
    const std::vector<Row> rows = {
        {"404 code 10015", 404, GONE_BODY, "", true, "ウェブフックが見つかりません", true, Next::Wait, 0},
        {"401 code 50027", 401, BAD_TOKEN_BODY, "", true, "トークンを受け付けません", true, Next::Wait, 0},
        {"403", 403, R"({"message": "Missing Access", "code": 50001})", "", true, "拒否しました", true, Next::Wait, 0},
        {"400 code 220001", 400, FORUM_BODY, "", true, "フォーラムチャンネル", false, Next::GiveUp, 0},
        {"404 without a code", 404, "", "", false, "", false, Next::GiveUp, 0},
        {"404 with another code", 404, R"({"message": "Unknown Channel", "code": 10003})", "", false, "", false,
         Next::GiveUp, 0},
        {"500", 500, "", "", false, "", false, Next::Retry, 5},
        {"429", 429, R"({"message": "You are being rate limited.", "retry_after": 3, "global": false})", "", false,
         "", false, Next::Retry, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempWorkDir dir;
        reset_webhook_refusals();
        reset_webhook_pacing();
        server.clear();
        answer(row.status, row.body);
        test::FakeTray tray;
        install_tray(&tray);
        Outbox box("outbox");
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true));
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, "**監視停止**\n監視を停止しました。", std::nullopt, false));
        const double now = fake_clock.monotonic();
        const double due = box.pump(Lane::Reports);

        const auto messages = tray.messages();
        ASSERT_EQ(messages.size(), row.told ? 1u : 0u);
        if (row.told) {
            EXPECT_EQ(messages[0].title, "Discordに通知できません");
            EXPECT_NE(messages[0].text.find(row.told_text), std::string::npos) << messages[0].text;
            const bool forum = row.status == 400;
            EXPECT_EQ(messages[0].text.find(PASTE_NEW_URL) != std::string::npos, !forum) << messages[0].text;
            EXPECT_EQ(messages[0].text.find("テキストチャンネル") != std::string::npos, forum) << messages[0].text;
        }
        EXPECT_EQ(state().webhook_refused.load(), row.told);
        EXPECT_EQ(stopping_refusal_for(DISCORD_WEBHOOK_URL.get()).has_value(), row.stopped);

        switch (row.next) {
            case Next::Wait:
                EXPECT_EQ(server.request_count(), 1u);
                EXPECT_EQ(box.pending(Lane::Reports), 2u) << "both wait for a new URL";
                EXPECT_DOUBLE_EQ(due - now, Outbox::URL_RECHECK_SEC);
                break;
            case Next::GiveUp:
                EXPECT_EQ(server.request_count(), 2u) << "each is tried once";
                EXPECT_EQ(box.pending(Lane::Reports), 0u);
                EXPECT_TRUE(std::isinf(due));
                break;
            case Next::Retry:
                EXPECT_EQ(server.request_count(), 1u);
                EXPECT_EQ(box.pending(Lane::Reports), 2u);
                EXPECT_DOUBLE_EQ(due - now, row.retry_in);
                break;
        }

        // Later reports and later passes: a stopped webhook hears nothing more,
        // and the desktop is not told again.
        const size_t posted = server.request_count();
        ASSERT_TRUE(box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true));
        for (int i = 0; i < 3; ++i) {
            fake_clock.advance(600.0);
            box.pump(Lane::Reports);
        }
        if (row.stopped) {
            EXPECT_EQ(server.request_count(), posted) << "nothing more to a refused webhook";
            EXPECT_EQ(box.pending(Lane::Reports), 3u);
        } else {
            EXPECT_GT(server.request_count(), posted);
        }
        EXPECT_EQ(tray.messages().size(), row.told ? 1u : 0u) << "told once, never once a post";
        EXPECT_EQ(log.text().find(test::WEBHOOK_TOKEN), std::string::npos);
        install_tray(&fake_tray);
    }
}

// What waited goes to the URL applied next, in order, and the stop is over.
TEST_F(WebhookRefusalTest, ANewUrlGetsWhatWaited) {
    answer(404, GONE_BODY);
    Outbox box("outbox");
    box.enqueue_message(Lane::Reports, REPORT, std::string("jpegbytes"), true);
    box.enqueue_message(Lane::Reports, "**監視停止**\n監視を停止しました。", std::nullopt, false);
    box.pump(Lane::Reports);
    ASSERT_TRUE(state().webhook_refused.load());
    ASSERT_EQ(server.request_count(), 1u);

    HttpTestServer fresh;
    fresh.set_bucket(0);
    DISCORD_WEBHOOK_URL.set(fresh.url("/api/webhooks/998877/newToken"));
    refresh_webhook_refused();
    EXPECT_FALSE(state().webhook_refused.load()) << "the tooltip's problem ends with the URL";
    EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
    ASSERT_EQ(fresh.request_count(), 2u);
    EXPECT_EQ(fresh.requests()[0].content(), REPORT);
    EXPECT_EQ(fresh.requests()[1].content(), "**監視停止**\n監視を停止しました。");
    EXPECT_EQ(server.request_count(), 1u);
}

// The test post goes out to a stopped webhook when asked; its success lifts
// the stop, its refusal is explained in its box.
TEST_F(WebhookRefusalTest, TestPostStillGoesOutExplainsTheRefusalAndItsSuccessLiftsTheStop) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    struct Case {
        int status;
        std::string body;
        std::string box_part;
    };
    for (const Case& c : std::vector<Case>{
             {404, GONE_BODY, "ウェブフックが見つかりません(削除された可能性があります)。" + PASTE_NEW_URL},
             {401, BAD_TOKEN_BODY, PASTE_NEW_URL},
             {400, FORUM_BODY, "テキストチャンネルのウェブフックURLを「設定」→「Discord連携」に貼り付けてください。"},
             {404, "", "URLやネットワーク接続を確認してください。"},
         }) {
        SCOPED_TRACE(c.status);
        answer(c.status, c.body);
        send_test_discord_notification(url);
        const auto shown = fake_dialogs.shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().title, "送信失敗");
        EXPECT_NE(shown.back().text.find(c.box_part), std::string::npos) << shown.back().text;
        EXPECT_NE(shown.back().text.find("HTTPエラー " + std::to_string(c.status)), std::string::npos);
    }

    answer(404, GONE_BODY);
    Outbox box("outbox");
    box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
    box.pump(Lane::Reports);
    ASSERT_TRUE(stopping_refusal_for(url));
    const size_t before = server.request_count();
    send_test_discord_notification(url);
    EXPECT_EQ(server.request_count(), before + 1) << "sent when asked, stop or not";

    answer(204, "");
    send_test_discord_notification(url);
    EXPECT_EQ(fake_dialogs.shown().back().title, "成功");
    EXPECT_FALSE(stopping_refusal_for(url)) << "a success lifts the stop";
    EXPECT_FALSE(state().webhook_refused.load());
    EXPECT_TRUE(std::isinf(box.pump(Lane::Reports)));
    EXPECT_EQ(server.requests().back().content(), REPORT);
}

// Clips are not posted to a refused webhook: the one that met the refusal,
// those queued before it and those finished after it stay in the working
// directory with their line; the recording's own messages wait.
TEST_F(WebhookRefusalTest, ClipsStayOnDiskWhileTheWebhookIsRefused) {
    answer(404, GONE_BODY);
    Outbox box("outbox");
    install_outbox(&box);
    ASSERT_TRUE(box.enqueue_clip(make_clip("rec_20270104_100000.mp4"), 1));
    ASSERT_TRUE(box.enqueue_message(Lane::Clips, "✅ **指定時間の録画が完了しました。**", std::nullopt, false));
    ASSERT_TRUE(box.enqueue_clip(make_clip("rec_20270104_100030.mp4"), 2));
    box.pump(Lane::Clips);
    queue_clip(make_clip("rec_20270104_100100.mp4"), 3);

    EXPECT_EQ(server.request_count(), 1u) << "only the clip that met the refusal was posted";
    for (const std::string name : {"rec_20270104_100000.mp4", "rec_20270104_100030.mp4", "rec_20270104_100100.mp4"}) {
        EXPECT_TRUE(fs::exists(work.path() / name)) << name;
        EXPECT_TRUE(log.contains("送信できなかったため、ローカルファイル(" + name + ")を残しました。")) << log.text();
    }
    EXPECT_EQ(box.pending(Lane::Clips), 1u) << "the end post waits";
    EXPECT_EQ(fake_tray.messages().size(), 1u);
}

// Each refusal is told once; a run tells at most two.
TEST_F(WebhookRefusalTest, AtMostTwoNoticesARun) {
    Outbox box("outbox");
    const std::vector<std::pair<int, std::string>> answers = {
        {404, GONE_BODY}, {401, BAD_TOKEN_BODY}, {403, R"({"code": 50013})"}, {400, FORUM_BODY}};
    int n = 0;
    for (const auto& [status, body] : answers) {
        answer(status, body);
        DISCORD_WEBHOOK_URL.set(server.url("/api/webhooks/" + std::to_string(++n) + "/token"));
        box.enqueue_message(Lane::Reports, REPORT, std::nullopt, true);
        box.pump(Lane::Reports);
        box.pump(Lane::Reports);
    }
    // Each refused webhook heard one post; the forum channel's, which gives
    // each post up, heard the four reports waiting by then.
    EXPECT_EQ(server.request_count(), 1u + 1u + 1u + 4u);
    ASSERT_EQ(fake_tray.messages().size(), 2u);
    EXPECT_NE(fake_tray.messages()[0].text.find("見つかりません"), std::string::npos);
    EXPECT_NE(fake_tray.messages()[1].text.find("トークン"), std::string::npos);
}

}  // namespace
}  // namespace kw
