#include "config/settings.h"
#include "discord/snapshot.h"
#include "discord/webhook.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/webhook_fixture.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

namespace kw {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

const std::string START_LINE = "手動スナップショットの送信処理を開始します...";
const std::string END_LINE = "手動スナップショットの送信処理を終了します。";

class SnapshotTest : public test::WebhookFixture {
protected:
    void SetUp() override {
        test::WebhookFixture::SetUp();
        rig.frames_for = [this](int) { return frames; };
        install_camera_opener(rig.opener());
    }

    // The one box shown, as "kind|title|text".
    std::string only_box() const {
        const auto shown = fake_dialogs.shown();
        EXPECT_EQ(shown.size(), 1u);
        if (shown.empty()) return "";
        return shown[0].kind + "|" + shown[0].title + "|" + shown[0].text;
    }

public:
    test::ScriptedCameraRig rig;
    // The first read gets the first frame; a later one would get the second.
    std::vector<cv::Mat> frames{test::solid_frame(320, 240), test::solid_frame(160, 120)};
};

TEST_F(SnapshotTest, PostsTheFirstFrameAsATitledMessage) {
    CAMERA_INDEX = 2;
    CAMERA_RESOLUTION.set("1280x720");  // not applied to the snapshot's capture
    rig.opens_at = [](int index) { return index == 2; };
    send_manual_snapshot();

    ASSERT_EQ(server.request_count(), 1u);
    const auto parts = server.requests()[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "content");
    EXPECT_EQ(parts[0].body, "**手動スナップショット**\n現在のカメラの様子です。");
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    EXPECT_EQ(parts[1].content_type, "image/jpeg");
    EXPECT_EQ(test::decode_image(parts[1].body).size(), cv::Size(320, 240));

    EXPECT_EQ(only_box(), "info|送信完了|現在の様子をDiscordに送信しました。");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{START_LINE, "Discordへの通知成功: 200", END_LINE}));
    EXPECT_EQ(fake_clock.sleeps(), std::vector<double>{0.5});
    EXPECT_EQ(rig.opens(), 1);
    EXPECT_TRUE(rig.shared->sets.empty());
    EXPECT_EQ(rig.open_captures(), 0);
}

// The user is told "sent" only when the post went through; otherwise the
// error box names what failed, without the URL.
TEST_F(SnapshotTest, FailedPostShowsTheSendErrorBox) {
    // The stall is seen at libcurl's next progress call, up to a second late
    // (later on a slow machine): the bound on the whole post leaves room for it.
    set_webhook_timeouts({.message = 1000ms, .clip = 1000ms, .message_whole = 4000ms});
    HttpTestServer silent;
    silent.set_behaviour(HttpTestServer::Behaviour::Silent);
    HttpTestServer trickling;
    trickling.set_drip(300ms, 30);
    HttpTestServer elsewhere;
    const std::string& path = test::WEBHOOK_PATH;
    const std::string error_prefix = "error|送信エラー|スナップショットの送信中にエラーが発生しました。\n\nエラー: ";
    struct Case {
        std::string name;
        std::string url;
        int status;
        std::string box;  // the whole box, or its beginning when it ends in "..."
    };
    std::vector<Case> cases{
        {"404", server.url(path), 404, error_prefix + "HTTPエラー 404 Not Found"},
        {"500", server.url(path), 500, error_prefix + "HTTPエラー 500 Internal Server Error"},
        {"no server", "http://127.0.0.1:" + std::to_string(test::refused_port()) + path, 204, error_prefix + "..."},
        {"silent", silent.url(path), 204, error_prefix + "タイムアウト: 1秒間データの送受信がありませんでした"},
        {"trickling", trickling.url(path), 204, error_prefix + "タイムアウト: 送信全体の上限4秒を超えました"},
    };
    const std::vector<std::pair<int, std::string>> redirects{{301, "Moved Permanently"},
                                                             {302, "Found"},
                                                             {303, "See Other"},
                                                             {307, "Temporary Redirect"},
                                                             {308, "Permanent Redirect"}};
    for (const auto& [status, reason] : redirects) {
        cases.push_back({std::to_string(status), server.url(path), status,
                         error_prefix + "HTTPリダイレクト " + std::to_string(status) + " " + reason +
                             " (リダイレクト先には送信しません)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DISCORD_WEBHOOK_URL.set(c.url);
        if (c.status / 100 == 3) {
            server.set_redirect(c.status, elsewhere.url(path));
        } else {
            server.set_status(c.status);
        }
        log.clear();
        const size_t before = fake_dialogs.shown().size();

        send_manual_snapshot();

        const auto shown = fake_dialogs.shown();
        ASSERT_EQ(shown.size(), before + 1);
        const std::string box = shown.back().kind + "|" + shown.back().title + "|" + shown.back().text;
        if (c.box.ends_with("...")) {
            EXPECT_EQ(box.rfind(c.box.substr(0, c.box.size() - 3), 0), 0u) << box;
            EXPECT_GT(box.size(), c.box.size()) << "the failure is named";
        } else {
            EXPECT_EQ(box, c.box);
        }
        EXPECT_EQ(box.find(test::WEBHOOK_TOKEN), std::string::npos) << box;
        EXPECT_EQ(box.find("127.0.0.1"), std::string::npos) << box;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u) << log.text();
        EXPECT_EQ(lines[0], START_LINE);
        EXPECT_EQ(lines[1], "Discord通知エラー: " + box.substr(error_prefix.size()));
        EXPECT_EQ(lines[2], END_LINE);
        EXPECT_EQ(rig.open_captures(), 0);
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(SnapshotTest, UnusableUrlOpensNoCamera) {
    for (const std::string& url : {std::string(""), std::string("discord.com/api/webhooks/1/x")}) {
        SCOPED_TRACE(url);
        DISCORD_WEBHOOK_URL.set(url);
        send_manual_snapshot();
    }
    const auto shown = fake_dialogs.shown();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& box : shown) {
        EXPECT_EQ(box.kind + "|" + box.title + "|" + box.text,
                  "error|設定エラー|Discord Webhook URLが設定されていません。\n設定画面からURLを設定してください。");
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{START_LINE, START_LINE}));
    EXPECT_EQ(rig.opens(), 0);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SnapshotTest, CameraFailures) {
    struct Case {
        const char* name;
        std::function<void(SnapshotTest&)> arrange;
        std::string box;
    };
    const std::vector<Case> cases{
        {"does not open", [](SnapshotTest& t) { t.rig.opens_at = [](int) { return false; }; },
         "error|カメラエラー|カメラにアクセスできませんでした。\n他のアプリがカメラを使用中の可能性があります。"},
        {"read fails", [](SnapshotTest& t) { t.frames = {cv::Mat(), test::solid_frame(320, 240)}; },
         "error|カメラエラー|カメラから映像を取得できませんでした。"},
        {"no frames at all", [](SnapshotTest& t) { t.frames.clear(); },
         "error|カメラエラー|カメラから映像を取得できませんでした。"},
        {"opener throws",
         [](SnapshotTest&) {
             install_camera_opener([](int index) -> std::unique_ptr<Capture> {
                 throw std::runtime_error("device " + std::to_string(index) + " is gone");
             });
         },
         "error|送信エラー|スナップショットの送信中にエラーが発生しました。\n\nエラー: device 0 is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frames = {test::solid_frame(320, 240)};
        rig.opens_at = [](int) { return true; };
        install_camera_opener(rig.opener());
        c.arrange(*this);
        log.clear();
        const size_t before = fake_dialogs.shown().size();

        send_manual_snapshot();

        const auto shown = fake_dialogs.shown();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().kind + "|" + shown.back().title + "|" + shown.back().text, c.box);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{START_LINE, END_LINE}));
        EXPECT_EQ(rig.open_captures(), 0);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// A capture that throws mid-read is released all the same.
TEST_F(SnapshotTest, CaptureIsReleasedWhenAReadThrows) {
    struct ThrowingCapture : Capture {
        std::shared_ptr<int> open = std::make_shared<int>(1);
        bool is_opened() const override { return *open == 1; }
        bool read(cv::Mat&) override { throw std::runtime_error("read broke"); }
        bool grab() override { throw std::runtime_error("read broke"); }
        bool retrieve(cv::Mat&) override { throw std::runtime_error("read broke"); }
        double get(int) const override { return 0; }
        bool set(int, double) override { return true; }
        void release() override { *open = 0; }
    };
    std::shared_ptr<int> open_flag;
    install_camera_opener([&open_flag](int) -> std::unique_ptr<Capture> {
        auto capture = std::make_unique<ThrowingCapture>();
        open_flag = capture->open;
        return capture;
    });
    send_manual_snapshot();
    ASSERT_TRUE(open_flag);
    EXPECT_EQ(*open_flag, 0);
    EXPECT_EQ(only_box(), "error|送信エラー|スナップショットの送信中にエラーが発生しました。\n\nエラー: read broke");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{START_LINE, END_LINE}));
}

}  // namespace
}  // namespace kw
