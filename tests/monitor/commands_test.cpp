// The recording commands on the UI thread, through the dialogs seam, with the
// start post going through the outbox to a local server.

#include "monitor/recording_commands.h"

#include "core/runtime_state.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <thread>

namespace kw::test {

using Shown = FakeDialogs::Shown;

inline bool operator==(const Shown& a, const Shown& b) {
    return a.kind == b.kind && a.title == b.title && a.text == b.text;
}
inline void PrintTo(const Shown& s, std::ostream* os) { *os << s.kind << " [" << s.title << "] " << s.text; }

namespace {

const Shown PROMPT{"prompt", "録画時間", "何分間録画しますか？ (1-60分)"};

class CommandsTest : public SeamsFixture {
protected:
    void SetUp() override {
        SeamsFixture::SetUp();
        // As in the running program: quit clears the flag.
        state().monitoring_active = true;
        DISCORD_WEBHOOK_URL.set(server.url());
        install_outbox(&outbox);
    }
    void TearDown() override {
        install_outbox(nullptr);
        SeamsFixture::TearDown();
    }
    void deliver() { outbox.pump(Lane::Clips); }
    HttpTestServer server;
    TempWorkDir work;
    Outbox outbox{"outbox"};
};

TEST_F(CommandsTest, AlreadyRecordingShowsTheInformationBox) {
    state().is_recording = true;
    state().recording_end_time = 123.0;
    LogCapture log;
    prompt_for_recording();
    EXPECT_EQ(fake_dialogs.shown(), (std::vector<Shown>{{"info", "情報", "現在、録画中です。"}}));
    EXPECT_EQ(state().recording_end_time.load(), 123.0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CommandsTest, EmptyUrlShowsTheSettingsError) {
    DISCORD_WEBHOOK_URL.set("");
    toggle_recording();
    EXPECT_EQ(fake_dialogs.shown(),
              (std::vector<Shown>{{"error", "設定エラー",
                                   "録画クリップを送信するために、設定画面でDiscord Webhook URLを設定してください。"}}));
    EXPECT_FALSE(state().is_recording);
}

TEST_F(CommandsTest, CancelledPromptDoesNothingElse) {
    fake_dialogs.script_answer(std::nullopt);
    LogCapture log;
    toggle_recording();
    EXPECT_EQ(fake_dialogs.shown(), std::vector<Shown>{PROMPT});
    EXPECT_EQ(fake_dialogs.last_min, 1);
    EXPECT_EQ(fake_dialogs.last_max, 60);
    EXPECT_FALSE(state().is_recording);
    EXPECT_EQ(state().recording_end_time.load(), 0.0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CommandsTest, FiveMinutesQueuesTheStartPostThenStartsTheRecordingThenShowsTheBox) {
    fake_dialogs.script_answer(5);
    const double now = fake_clock.now();
    // A watcher that, once it sees the flag, must see the new end time.
    // Once it sees the flag, the start post is on the clip lane already.
    std::atomic<double> seen_end{-1.0};
    std::atomic<size_t> queued_when_started{0};
    std::thread watcher([&] {
        while (!state().is_recording.load(std::memory_order_acquire)) std::this_thread::yield();
        seen_end = state().recording_end_time.load(std::memory_order_acquire);
        queued_when_started = outbox.pending(Lane::Clips);
    });
    bool flag_set_when_box_shown = false;
    fake_dialogs.on_show = [&](const Shown& s) {
        if (s.title == "録画開始") {
            flag_set_when_box_shown = state().is_recording.load();
            EXPECT_EQ(outbox.pending(Lane::Clips), 1u) << "the post is queued before the box";
        }
    };
    toggle_recording();
    watcher.join();

    EXPECT_EQ(fake_dialogs.shown(),
              (std::vector<Shown>{PROMPT,
                                  {"info", "録画開始",
                                   "5分間の録画を開始します。\n30秒ごとにDiscordへクリップが送信されます。"}}));
    EXPECT_TRUE(flag_set_when_box_shown);
    EXPECT_EQ(state().recording_end_time.load(), now + 300.0);
    EXPECT_EQ(seen_end.load(), now + 300.0);
    EXPECT_EQ(queued_when_started.load(), 1u);
    EXPECT_EQ(outbox.pending(Lane::Clips), 1u) << "queued on the clip lane";
    deliver();
    ASSERT_EQ(server.request_count(), 1u);
    const ReceivedRequest r = server.requests()[0];
    EXPECT_EQ(r.content_type(), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.form(),
              (std::map<std::string, std::string>{{"content", "▶️ **手動録画を5分間開始します...**"}, {"flags", "4096"}}));
}

TEST_F(CommandsTest, StartingARecordingWakesTheIdleMonitoringThread) {
    fake_dialogs.script_answer(1);
    EXPECT_TRUE(act_releases_a_waiting_thread([] { return state().is_recording.load(); },
                                              [] { toggle_recording(); }));
}

// Quit while the box is open keeps the start post: clips of the recording
// may have gone out, and the post waits in the outbox for the next start if
// the end leaves no time to send it.
TEST_F(CommandsTest, QuitWhileTheStartBoxIsOpenKeepsTheStartPost) {
    fake_dialogs.script_answer(3);
    fake_dialogs.on_show = [](const Shown& s) {
        if (s.title == "録画開始") state().monitoring_active = false;  // what quit does
    };
    toggle_recording();
    EXPECT_EQ(outbox.pending(Lane::Clips), 1u);
    deliver();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].form(),
              (std::map<std::string, std::string>{{"content", "▶️ **手動録画を3分間開始します...**"}, {"flags", "4096"}}));
}

TEST_F(CommandsTest, StopMovesTheEndTimeToNow) {
    state().recording_end_time = fake_clock.now() + 600;
    state().is_recording = true;
    fake_clock.advance(42.0);
    LogCapture log;
    toggle_recording();
    EXPECT_EQ(state().recording_end_time.load(), fake_clock.now());
    EXPECT_TRUE(state().is_recording) << "the recorder ends the recording";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"手動で録画を停止します..."});
    EXPECT_EQ(fake_dialogs.shown(),
              (std::vector<Shown>{{"info", "録画停止", "現在のクリップが完了次第、録画を停止します。"}}));
    EXPECT_EQ(server.request_count(), 0u);
}

// The start post no longer blocks or fails the command: with nothing listening
// it waits in the outbox and goes out once the server answers.
TEST_F(CommandsTest, StartPostToNobodyWaitsInTheOutbox) {
    const int port = refused_port();
    DISCORD_WEBHOOK_URL.set("http://127.0.0.1:" + std::to_string(port) + "/hook-secret-xyz");
    fake_dialogs.script_answer(1);
    LogCapture log;
    EXPECT_NO_THROW(toggle_recording());
    EXPECT_TRUE(state().is_recording);
    deliver();
    EXPECT_EQ(outbox.pending(Lane::Clips), 1u);
    EXPECT_EQ(log.text().find("hook-secret-xyz"), std::string::npos);
    DISCORD_WEBHOOK_URL.set(server.url());
    fake_clock.advance(5.0);
    deliver();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].form().at("content"), "▶️ **手動録画を1分間開始します...**");
}

}  // namespace
}  // namespace kw::test
