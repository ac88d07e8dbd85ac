#include "config/settings.h"
#include "discord/snapshot.h"
#include "discord/webhook.h"
#include "discord/webhook_url.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/webhook_fixture.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kw {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
namespace fs = std::filesystem;

using test::WEBHOOK_PATH;

using test::decode_image;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WebhookTest : public test::WebhookFixture {
protected:
    static void short_timeouts() { set_webhook_timeouts({1000ms, 1000ms}); }
};

TEST(WebhookDefaults, ShippedTimeouts) {
    EXPECT_EQ(webhook_timeouts().message, 10s);
    EXPECT_EQ(webhook_timeouts().clip, 60s);
    EXPECT_EQ(webhook_timeouts().message_whole, 30s);
    EXPECT_EQ(webhook_timeouts().clip_whole, 60s);
    EXPECT_EQ(webhook_timeouts().clip_whole_per_64k, 1s);
}

TEST(WebhookUrlRule, SubstringTest) {
    EXPECT_FALSE(webhook_url_is_usable(""));
    EXPECT_FALSE(webhook_url_is_usable("discord.com/api/webhooks/1/x"));
    EXPECT_FALSE(webhook_url_is_usable("HTTPS://discord.com/api/webhooks/1/x"));
    EXPECT_TRUE(webhook_url_is_usable("http"));
    EXPECT_TRUE(webhook_url_is_usable("ftp://host/http"));
    EXPECT_TRUE(webhook_url_is_usable("https://discord.com/api/webhooks/1/x"));
}

TEST(WebhookScrub, RemovesTheUrlAndItsIdentifyingParts) {
    const std::string url = "https://user:pa55word99@discord.com/api/webhooks/123456789012/Zq7%2DTokenPart_42?wait=true";
    const std::string text = "a " + url + " b /api/webhooks/123456789012/Zq7-TokenPart_42 c Zq7-TokenPart_42 d "
                             "Zq7%2DTokenPart_42 e 123456789012 f pa55word99 g api h discord.com";
    const std::string scrubbed = scrub_webhook_url(text, url);
    for (const char* secret :
         {"Zq7-TokenPart_42", "Zq7%2DTokenPart_42", "123456789012", "pa55word99", "user:", "discord.com"}) {
        EXPECT_EQ(scrubbed.find(secret), std::string::npos) << secret << " in " << scrubbed;
    }
    // Short, common words stay readable.
    EXPECT_NE(scrubbed.find(" g api h "), std::string::npos) << scrubbed;
    EXPECT_EQ(scrub_webhook_url("nothing to hide", ""), "nothing to hide");
}

// The URL a user copies names no API version; the post goes to a versioned
// path, so that a 429's waits are in seconds.
TEST(WebhookPostUrl, EachShapeAgainstTheUrlPostedToAndItsVersion) {
    struct Row {
        std::string configured;
        std::string posted;
        std::optional<int> version;
    };
    const std::vector<Row> rows{
        {"https://discord.com/api/webhooks/123/tOk-en_1", "https://discord.com/api/v10/webhooks/123/tOk-en_1?wait=true",
         10},
        {"https://ptb.discord.com/api/webhooks/123/tok", "https://ptb.discord.com/api/v10/webhooks/123/tok?wait=true",
         10},
        {"https://canary.discord.com/api/webhooks/123/tok",
         "https://canary.discord.com/api/v10/webhooks/123/tok?wait=true", 10},
        // The old domain takes no version from 10 on.
        {"https://discordapp.com/api/webhooks/123/tok", "https://discordapp.com/api/v9/webhooks/123/tok?wait=true", 9},
        {"https://canary.DiscordApp.com/api/webhooks/123/tok",
         "https://canary.DiscordApp.com/api/v9/webhooks/123/tok?wait=true", 9},
        {"https://notdiscordapp.com/api/webhooks/123/tok",
         "https://notdiscordapp.com/api/v10/webhooks/123/tok?wait=true", 10},
        // A version already named is kept, an old one too (its waits are milliseconds).
        {"https://discord.com/api/v9/webhooks/123/tok", "https://discord.com/api/v9/webhooks/123/tok?wait=true", 9},
        {"https://discord.com/api/v6/webhooks/123/tok", "https://discord.com/api/v6/webhooks/123/tok?wait=true", 6},
        // The post waits for the message it makes, unless the URL says otherwise.
        {"https://discord.com/api/webhooks/123/tok?thread_id=42&wait=true",
         "https://discord.com/api/v10/webhooks/123/tok?thread_id=42&wait=true", 10},
        {"https://discord.com/api/webhooks/123/tok?thread_id=42",
         "https://discord.com/api/v10/webhooks/123/tok?thread_id=42&wait=true", 10},
        {"https://discord.com/api/webhooks/123/tok?wait=false",
         "https://discord.com/api/v10/webhooks/123/tok?wait=false", 10},
        {"https://discord.com/api/webhooks/123/tok?", "https://discord.com/api/v10/webhooks/123/tok?wait=true", 10},
        {"https://discord.com:443/api/webhooks/123/tok#x",
         "https://discord.com:443/api/v10/webhooks/123/tok?wait=true#x", 10},
        {"http://127.0.0.1:8080/api/webhooks/1/tok", "http://127.0.0.1:8080/api/v10/webhooks/1/tok?wait=true", 10},
        {"https://relay.example.org/api/webhooks/1/tok", "https://relay.example.org/api/v10/webhooks/1/tok?wait=true",
         10},
        // Any other shape is posted as it is.
        {"https://hooks.example.org/services/T0/B0/xyz", "https://hooks.example.org/services/T0/B0/xyz", std::nullopt},
        {"https://discord.com/api/webhooks/123/tok/slack", "https://discord.com/api/webhooks/123/tok/slack",
         std::nullopt},
        {"https://discord.com/api/webhooks/123", "https://discord.com/api/webhooks/123", std::nullopt},
        {"https://discord.com/api/vx/webhooks/123/tok", "https://discord.com/api/vx/webhooks/123/tok", std::nullopt},
        {"http://127.0.0.1:8080/webhook", "http://127.0.0.1:8080/webhook", std::nullopt},
        {"discord.com/api/webhooks/123/tok", "discord.com/api/webhooks/123/tok", std::nullopt},
        {"http", "http", std::nullopt},
        // The blanks a paste carries around a URL are not part of it.
        {" https://discord.com/api/webhooks/123/tok\r\n", "https://discord.com/api/v10/webhooks/123/tok?wait=true", 10},
        {"\thttps://hooks.example.org/x \xE3\x80\x80", "https://hooks.example.org/x", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.configured);
        EXPECT_EQ(webhook_post_url(row.configured), row.posted);
        EXPECT_EQ(discord_api_version(webhook_post_url(row.configured)), row.version);
    }
    EXPECT_EQ(discord_api_version("https://discord.com/api/webhooks/123/tok"), DISCORD_DEFAULT_API_VERSION);
}

// Over a real socket: the versioned path with its query, the form unchanged,
// and neither spelling of the URL in a line.
TEST_F(WebhookTest, PostsGoToTheVersionedPathWithTheQueryKept) {
    DISCORD_WEBHOOK_URL.set(server.url(WEBHOOK_PATH + "?thread_id=77&wait=true"));
    server.set_status(404);
    send_notification("不在監視", "人物を検知(1人)", test::solid_frame(64, 48));
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.target, test::WEBHOOK_POSTED_PATH + "?thread_id=77&wait=true");
    const auto parts = request.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "content");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_TRUE(log.contains("Discord通知エラー: HTTPエラー 404 Not Found")) << log.text();
    EXPECT_EQ(log.text().find(test::WEBHOOK_TOKEN), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("v10"), std::string::npos) << log.text();
}

TEST_F(WebhookTest, TitledMessageWithFrameIsMultipartContentThenSnapshot) {
    const cv::Mat frame = test::solid_frame(320, 240);
    send_notification("不在監視", "人物を検知(1人)", frame);

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, test::WEBHOOK_POSTED_TARGET);
    EXPECT_EQ(request.content_type().rfind("multipart/form-data; boundary=", 0), 0u) << request.content_type();
    const auto parts = request.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "content");
    EXPECT_FALSE(parts[0].has_filename);
    EXPECT_EQ(parts[0].content_type, "");
    EXPECT_EQ(parts[0].body, "**不在監視**\n人物を検知(1人)");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    EXPECT_EQ(parts[1].content_type, "image/jpeg");
    const cv::Mat sent = decode_image(parts[1].body);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.size(), frame.size());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Discordへの通知成功: 200"});
}

TEST_F(WebhookTest, TitledMessageWithoutFrameIsFormWithContentOnly) {
    // Characters that the form encoding must escape, and text outside ASCII.
    send_notification("A&B=C+D %", "😀 改行\nテスト");

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, test::WEBHOOK_POSTED_TARGET);
    EXPECT_EQ(request.content_type(), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body.rfind("content=", 0), 0u);
    const auto form = request.form();
    ASSERT_EQ(form.size(), 1u);
    EXPECT_EQ(form.at("content"), "**A&B=C+D %**\n😀 改行\nテスト");
}

TEST_F(WebhookTest, TitledMessageWhoseEncoderThrowsPostsNothing) {
    const cv::Mat two_channels(48, 64, CV_8UC2, cv::Scalar(1, 2));
    send_notification("t", "m", two_channels);
    EXPECT_EQ(server.request_count(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Discord通知エラー: ", 0), 0u) << lines[0];
}

// Asked to wait, Discord answers a post it saved with 200 and the message; a
// 2xx without the message (a relay or a portal that drops the wait) is not a
// delivery.
TEST_F(WebhookTest, TitledMessageStatuses) {
    struct Case {
        int status;
        bool as_discord;
        std::string line_prefix;
    };
    const std::string unconfirmed = " (投稿されたメッセージが返されませんでした)";
    server.set_bucket(0);
    for (const Case& c :
         std::vector<Case>{{204, true, "Discordへの通知成功: 200"},
                           {204, false, "Discord通知エラー: HTTPステータス 204 No Content" + unconfirmed},
                           {200, false, "Discord通知エラー: HTTPステータス 200 OK" + unconfirmed},
                           {404, true, "Discord通知エラー: HTTPエラー 404"},
                           {500, true, "Discord通知エラー: HTTPエラー 500"}}) {
        SCOPED_TRACE(std::to_string(c.status) + (c.as_discord ? " as Discord answers" : " as set"));
        log.clear();
        server.set_status(c.status);
        server.set_answer_as_discord(c.as_discord);
        send_notification("t", "m", test::solid_frame(32, 32));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    }
    EXPECT_EQ(server.request_count(), 5u);
    // Without the wait, a 204 is all Discord says, and it is taken as before.
    DISCORD_WEBHOOK_URL.set(server.url(WEBHOOK_PATH + "?wait=false"));
    server.set_status(204);
    server.set_answer_as_discord(true);
    log.clear();
    send_notification("t", "m");
    EXPECT_EQ(server.requests().back().answered_status, 204);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Discordへの通知成功: 204"});
}

TEST_F(WebhookTest, TitledMessageWithUnusableUrlDoesNothing) {
    const std::string port = std::to_string(server.port());
    for (const std::string& url : {std::string(""), "127.0.0.1:" + port + "/webhook",
                                   "HTTP://127.0.0.1:" + port + "/webhook", "ftp://127.0.0.1:" + port + "/x"}) {
        SCOPED_TRACE(url);
        DISCORD_WEBHOOK_URL.set(url);
        send_notification("t", "m", test::solid_frame(32, 32));
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(WebhookTest, SilentServerIsLeftAfterTheTimeout) {
    short_timeouts();
    server.set_behaviour(HttpTestServer::Behaviour::Silent);
    const auto start = std::chrono::steady_clock::now();
    send_notification("t", "m", test::solid_frame(32, 32));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 8s);  // the injected bound, not the shipped 10 s
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Discord通知エラー: タイムアウト: 1秒間データの送受信がありませんでした");
}

TEST_F(WebhookTest, RefusedConnectionAndMalformedUrlArePrintedFailures) {
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(test::refused_port()) + "/webhook",
                                   std::string("http://127.0.0.1:99999999/webhook"),
                                   "127.0.0.1:" + std::to_string(server.port()) + "/http"}) {
        SCOPED_TRACE(url);
        log.clear();
        DISCORD_WEBHOOK_URL.set(url);
        send_notification("t", "m");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Discord通知エラー: ", 0), 0u) << lines[0];
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// A well-formed file URL of a local path (UTF-8, percent-encoded), so that the
// scheme is what is refused, whatever the temporary folder's name.
std::string file_url(const fs::path& path) {
    const std::u8string utf8 = path.generic_u8string();
    std::string url = "file://";
    if (utf8.empty() || utf8[0] != u8'/') url += '/';
    static const char* hex = "0123456789ABCDEF";
    for (const char8_t c8 : utf8) {
        const auto c = static_cast<unsigned char>(c8);
        if (std::isalnum(c) || c == '/' || c == ':' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

TEST_F(WebhookTest, OtherSchemesFailWithoutTouchingLocalFiles) {
    short_timeouts();
    test::TempWorkDir dir;
    const fs::path existing = dir.path() / "http";
    { std::ofstream(existing) << "keep me"; }
    const std::vector<std::string> urls{
        file_url(existing),
        file_url(dir.path() / "new" / "http"),
        "ftp://127.0.0.1:" + std::to_string(server.port()) + "/http",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(webhook_url_is_usable(url));
        log.clear();
        DISCORD_WEBHOOK_URL.set(url);
        send_notification("t", "m", test::solid_frame(32, 32));
        send_notification("t", "m");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.rfind("Discord通知エラー: ", 0), 0u) << line;
            EXPECT_NE(line.find("not supported"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(read_file(existing), "keep me");
    std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{existing});
    EXPECT_EQ(server.request_count(), 0u);
}

// What a copy from a browser or a chat carries around a URL: every post
// still reaches the webhook, and the test post of a URL typed so as well.
TEST_F(WebhookTest, AUrlWithBlanksAroundItIsPostedToTheWebhook) {
    const std::string url = server.url(WEBHOOK_PATH);
    const std::vector<std::string> pasted{
        url + " ",
        "  " + url,
        url + "\r\n",
        "\t" + url + "\t",
        "\n " + url + " \r\n",
        "\xE3\x80\x80" + url + "\xC2\xA0",
        "\xEF\xBB\xBF" + url + "\xE2\x80\x8B",
    };
    server.set_bucket(0);
    for (const std::string& typed : pasted) {
        SCOPED_TRACE(::testing::PrintToString(typed));
        server.clear();
        log.clear();
        DISCORD_WEBHOOK_URL.set(typed);
        send_notification("不在監視", "人物を検知(1人)", test::solid_frame(32, 32));
        send_notification("不在監視", "人物を検知(2人)");
        DISCORD_WEBHOOK_URL.set("");
        const size_t boxes = fake_dialogs.shown().size();
        send_test_discord_notification(typed);
        ASSERT_EQ(server.request_count(), 3u) << log.text();
        for (const auto& request : server.requests()) EXPECT_EQ(request.target, test::WEBHOOK_POSTED_TARGET);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Discordへの通知成功: 200", "Discordへの通知成功: 200"}));
        ASSERT_EQ(fake_dialogs.shown().size(), boxes + 1);
        EXPECT_EQ(fake_dialogs.shown().back().title, "成功");
    }
}

TEST_F(WebhookTest, TestPostSendsTheDrawnTestImage) {
    const std::string url = server.url("/api/webhooks/1/typed-in-field");
    DISCORD_WEBHOOK_URL.set("");  // the typed URL counts, not the applied one
    send_test_discord_notification(url);

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v10/webhooks/1/typed-in-field?wait=true");
    const auto parts = request.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "content");
    EXPECT_EQ(parts[0].content_type, "");
    EXPECT_EQ(parts[0].body,
              "**テスト通知**\nこれはKestrelwatchからのテストメッセージです。このメッセージが見えれば設定は正常です。");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "test_snapshot.jpg");
    EXPECT_EQ(parts[1].content_type, "image/jpeg");

    cv::Mat expected(100, 400, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::putText(expected, "TEST NOTIFICATION", cv::Point(20, 60), cv::FONT_HERSHEY_SIMPLEX, 1,
                cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    std::vector<uchar> expected_jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", expected, expected_jpeg));
    EXPECT_EQ(parts[1].body, std::string(expected_jpeg.begin(), expected_jpeg.end()));
    EXPECT_EQ(decode_image(parts[1].body).size(), cv::Size(400, 100));

    const auto shown = fake_dialogs.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "info");
    EXPECT_EQ(shown[0].title, "成功");
    EXPECT_EQ(shown[0].text, "テスト通知を送信しました。Discordを確認してください。");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WebhookTest, TestPostFailures) {
    short_timeouts();
    const std::string failed_prefix = "通知の送信に失敗しました。\nURLやネットワーク接続を確認してください。\n\nエラー: ";
    struct Case {
        std::string url;
        int status;
        std::string title;
        std::string text_prefix;
    };
    const std::vector<Case> cases{
        {"   ", 204, "エラー", "Discord Webhook URLを正しく入力してください。"},
        {"", 204, "エラー", "Discord Webhook URLを正しく入力してください。"},
        {"http", 204, "送信失敗", failed_prefix},
        {server.url(), 404, "送信失敗", failed_prefix + "HTTPエラー 404"},
        {server.url(), 500, "送信失敗", failed_prefix + "HTTPエラー 500"},
        {"http://127.0.0.1:" + std::to_string(test::refused_port()) + "/x", 204, "送信失敗", failed_prefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + std::to_string(c.status));
        server.set_status(c.status);
        const size_t before = fake_dialogs.shown().size();
        send_test_discord_notification(c.url);
        const auto shown = fake_dialogs.shown();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().kind, "error");
        EXPECT_EQ(shown.back().title, c.title);
        EXPECT_EQ(shown.back().text.rfind(c.text_prefix, 0), 0u) << shown.back().text;
        if (c.title == "エラー") {
            EXPECT_EQ(shown.back().text, c.text_prefix);
        }
    }
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A redirect is never followed: no byte goes to the host the Location names,
// and the answer is a failure that names its status, whatever the post.
TEST_F(WebhookTest, RedirectsAreFailuresAndAreNotFollowed) {
    HttpTestServer elsewhere;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.set_redirect(status, elsewhere.url("/elsewhere" + WEBHOOK_PATH));
        log.clear();
        const size_t boxes_before = fake_dialogs.shown().size();
        const std::string named = "HTTPリダイレクト " + std::to_string(status) + " ";

        send_notification("t", "m", test::solid_frame(32, 32));
        send_notification("t", "m");
        send_test_discord_notification(server.url(WEBHOOK_PATH));

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << log.text();
        EXPECT_EQ(lines[0].rfind("Discord通知エラー: " + named, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("Discord通知エラー: " + named, 0), 0u) << lines[1];
        const auto shown = fake_dialogs.shown();
        ASSERT_EQ(shown.size(), boxes_before + 1);
        EXPECT_EQ(shown.back().kind + "|" + shown.back().title, "error|送信失敗");
        EXPECT_NE(shown.back().text.find("エラー: " + named), std::string::npos) << shown.back().text;
        for (const std::string& text : {log.text(), shown.back().text}) {
            EXPECT_EQ(text.find("elsewhere"), std::string::npos) << text;
            EXPECT_EQ(text.find(WEBHOOK_PATH), std::string::npos) << text;
        }
        fake_clock.advance(2.0);  // the webhook's bucket fills again
    }
    EXPECT_EQ(server.request_count(), 5u * 3u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// An answer that trickles in never stalls long enough for the per-wait bound;
// the bound on the whole post ends it, and the failure says so.
TEST_F(WebhookTest, TricklingAnswerEndsAtTheWholePostBound) {
    set_webhook_timeouts({.message = 1000ms, .clip = 1000ms, .message_whole = 2000ms});
    server.set_drip(300ms, 30);  // 9 s of answer, never a pause of 1 s
    const std::string bound_text = "タイムアウト: 送信全体の上限2秒を超えました";
    struct Case {
        const char* post;
        std::function<std::string()> run;  // the failure text its user gets
    };
    const std::vector<Case> cases{
        {"titled message",
         [&] {
             log.clear();
             send_notification("t", "m", test::solid_frame(32, 32));
             return log.text();
         }},
        {"test post",
         [&] {
             send_test_discord_notification(server.url(WEBHOOK_PATH));
             return fake_dialogs.shown().back().kind + "|" + fake_dialogs.shown().back().text;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.post);
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = c.run();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_NE(failure.find(bound_text), std::string::npos) << failure;
        EXPECT_GE(elapsed, 2s);
        EXPECT_LT(elapsed, 4s);
    }
    EXPECT_EQ(server.request_count(), cases.size());
}

// Every failing path, with a URL that holds a recognisable token: neither the
// log nor any box repeats it. (A clip's failures: the outbox's tests.)
TEST_F(WebhookTest, NoFailureTextRepeatsTheWebhookUrl) {
    set_webhook_timeouts({250ms, 250ms});
    test::TempWorkDir dir;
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
        "file://" + (dir.path() / token).string() + "/http",
        "ftp://127.0.0.1:" + refused + path + "/http",
        "127.0.0.1:" + std::to_string(server.port()) + path + "/http",
        "http://127.0.0.1:99999999" + path,
        "http://127.0.0.1:" + refused + "/%5a" + token.substr(1) + "/" + id,
        "http://webhook:" + token + "@127.0.0.1:" + refused + "/http",
    };
    test::ScriptedCameraRig rig;
    rig.frames_for = [](int) { return std::vector<cv::Mat>{test::solid_frame(64, 48)}; };
    install_camera_opener(rig.opener());

    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(webhook_url_is_usable(url));
        DISCORD_WEBHOOK_URL.set(url);
        send_notification("t", "m", test::solid_frame(32, 32));
        send_notification("t", "m");
        send_test_discord_notification(url);
        send_manual_snapshot();
    }

    const std::string logged = log.text();
    std::string boxes;
    for (const auto& shown : fake_dialogs.shown()) boxes += shown.title + "\n" + shown.text + "\n";
    for (const std::string& text : {logged, boxes}) {
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find(token.substr(1)), std::string::npos) << text;
        EXPECT_EQ(text.find(id), std::string::npos) << text;
        EXPECT_EQ(text.find(path), std::string::npos) << text;
    }
    // The failures were reported, not swallowed.
    size_t failure_lines = 0;
    for (const auto& line : log.lines()) failure_lines += line.rfind("Discord通知エラー: ", 0) == 0;
    EXPECT_EQ(failure_lines, urls.size() * 3);  // two titled messages and the snapshot's, per URL
    EXPECT_EQ(rig.open_captures(), 0);
}

}  // namespace
}  // namespace kw
