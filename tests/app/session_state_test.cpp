// The state file that brings the mode back after an end the user did not
// choose, and the channel's two notices about the watch itself.
#include "app/session_state.h"
#include "app/tray_menu.h"
#include "config/settings.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kw {
namespace {

namespace fs = std::filesystem;

// Sets (or with nullptr, removes) TZ and makes the C library read it again.
void set_time_zone(const char* value) {
#ifdef _WIN32
    _putenv_s("TZ", value ? value : "");
    _tzset();
#else
    if (value) {
        setenv("TZ", value, 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
#endif
}

class SessionStateTest : public test::SeamsFixture {
protected:
    void SetUp() override {
        test::SeamsFixture::SetUp();
        // Local times in the notices are read in a fixed zone.
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        set_time_zone("UTC0");
    }
    void TearDown() override {
        set_time_zone(saved_tz_ ? saved_tz_->c_str() : nullptr);
        install_mode_observer({});
        install_end_steps({});
        test::SeamsFixture::TearDown();
    }
    void write(const std::string& text) const { std::ofstream(STATE_FILE, std::ios::binary) << text; }

    test::TempWorkDir work;
    test::LogCapture log;
    std::optional<std::string> saved_tz_;
};

TEST_F(SessionStateTest, TheModeAndTheLastSignOfLifeComeBackAsWritten) {
    for (const Mode mode : {Mode::Absence, Mode::Change, Mode::None}) {
        write_session_state(mode, 1.8e9 + 12.75);
        const SavedSession saved = read_session_state();
        EXPECT_EQ(saved.mode, mode) << mode_name(mode);
        EXPECT_EQ(saved.last_alive, 1.8e9 + 12) << "whole seconds";
    }
    // Line ends in the platform's text form, as config.json's.
    EXPECT_EQ(test::read_file(STATE_FILE),
              test::native_line_ends("{\n  \"mode\": null,\n  \"last_alive\": 1800000012.0\n}\n"));
    write_session_state(Mode::Absence, 1.8e9);
    EXPECT_EQ(test::read_file(STATE_FILE),
              test::native_line_ends(
                  "{\n  \"mode\": \"absence\",\n  \"last_alive\": 1800000000.0,\n  \"sources\": [\n    \"user\"\n  ]\n}\n"));
    EXPECT_FALSE(fs::exists(std::string(STATE_FILE) + ".tmp")) << "written through a temporary file, renamed";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionStateTest, AFileThatSaysNoUsableModeGivesNoMode) {
    struct Case {
        const char* text;  // nullptr: no file
        bool warned;
    };
    const std::vector<Case> cases = {
        {nullptr, false},
        {"", true},
        {"{\"mode\": \"abs", true},  // cut off by a power failure before the rename existed
        {"[\"absence\"]", true},
        {"{\"mode\": \"party\", \"last_alive\": 1800000000}", false},
        {"{\"mode\": 1}", false},
        {"{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        fs::remove(STATE_FILE);
        if (c.text) write(c.text);
        log.clear();
        EXPECT_EQ(read_session_state().mode, Mode::None);
        EXPECT_EQ(log.contains("状態ファイル"), c.warned) << log.text();
    }
    // A leftover temporary file of a write that never finished is not the state.
    fs::remove(STATE_FILE);
    std::ofstream(std::string(STATE_FILE) + ".tmp") << "{\"mode\": \"absence\"}";
    EXPECT_EQ(read_session_state().mode, Mode::None);
}

// Who wanted the mode comes back with it: an older file that holds only a
// mode holds the user's, the version before "sources" named the lock in
// "by_lock", and only absence mode can be the lock's or the schedule's.
TEST_F(SessionStateTest, TheSourcesComeBackWithTheMode) {
    struct Case {
        const char* text;
        Mode mode;
        bool by_lock, by_schedule;
    };
    const std::vector<Case> cases = {
        {R"({"mode": "absence", "last_alive": 1800000000})", Mode::Absence, false, false},
        {R"({"mode": "absence", "last_alive": 1800000000, "by_lock": true})", Mode::Absence, true, false},
        {R"({"mode": "absence", "sources": ["schedule"]})", Mode::Absence, false, true},
        {R"({"mode": "absence", "sources": ["lock", "schedule"], "by_lock": true})", Mode::Absence, true, true},
        {R"({"mode": "absence", "sources": ["user"], "by_lock": true})", Mode::Absence, false, false},
        {R"({"mode": "change", "sources": ["schedule"]})", Mode::Change, false, false},
        {R"({"mode": "absence", "sources": "schedule"})", Mode::Absence, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        const SavedSession saved = read_session_state();
        EXPECT_EQ(saved.mode, c.mode);
        EXPECT_EQ(saved.by_lock, c.by_lock);
        EXPECT_EQ(saved.by_schedule, c.by_schedule);
    }
    for (const bool by_lock : {false, true}) {
        for (const bool by_schedule : {false, true}) {
            write_session_state(Mode::Absence, 1.8e9, by_lock, by_schedule);
            const SavedSession saved = read_session_state();
            EXPECT_EQ(saved.by_lock, by_lock);
            EXPECT_EQ(saved.by_schedule, by_schedule);
        }
    }
}

TEST_F(SessionStateTest, AModeWithoutATimeStillComesBack) {
    write("{\"mode\": \"change\"}");
    const SavedSession saved = read_session_state();
    EXPECT_EQ(saved.mode, Mode::Change);
    EXPECT_EQ(saved.last_alive, 0.0);
    EXPECT_EQ(resume_message(saved.mode, saved.last_alive, 1.8e9),
              "前回の予期しない終了のあと、人数変化監視を再開しました(停止していた時間: 不明〜2027-01-15 08:00:00)。");
}

TEST_F(SessionStateTest, ClearingRemovesTheFile) {
    write_session_state(Mode::Absence, 1.8e9);
    clear_session_state();
    EXPECT_FALSE(fs::exists(STATE_FILE));
    clear_session_state();  // nothing to remove: no complaint
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionStateTest, AFailedWriteIsReportedAndLeavesTheOldFile) {
    write_session_state(Mode::Absence, 1.8e9);
    fs::create_directory(std::string(STATE_FILE) + ".tmp");  // the temporary name is taken
    write_session_state(Mode::Change, 1.8e9 + 60);
    EXPECT_TRUE(log.contains("エラー: 状態ファイルを保存できませんでした")) << log.text();
    EXPECT_EQ(read_session_state().mode, Mode::Absence);
}

TEST_F(SessionStateTest, TheResumeMessageNamesTheModeAndTheTimeWithoutWatch) {
    EXPECT_EQ(resume_message(Mode::Absence, 1.8e9, 1.8e9 + 3723.9),
              "前回の予期しない終了のあと、不在監視を再開しました(停止していた時間: 2027-01-15 08:00:00〜2027-01-15 "
              "09:02:03)。");
    EXPECT_EQ(mode_title(Mode::Change), "人数変化監視");
}

// The two notices reach the webhook over a real socket, exactly as written.
TEST_F(SessionStateTest, TheNoticesArriveAsTitledMessages) {
    test::HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url("/api/webhooks/1/notice-token"));
    post_monitoring_resumed(resume_message(Mode::Absence, 1.8e9, 1.8e9 + 60));
    ASSERT_TRUE(server.wait_for_requests(1, 20));
    post_monitoring_stopped();
    ASSERT_TRUE(server.wait_for_requests(2, 20));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].content(),
              "**監視再開**\n前回の予期しない終了のあと、不在監視を再開しました(停止していた時間: 2027-01-15 "
              "08:00:00〜2027-01-15 08:01:00)。");
    EXPECT_EQ(requests[1].content(), "**監視停止**\n監視を停止しました。");
    // Without an outbox each was posted on a thread of its own: their lines
    // come once the answers did.
    for (int i = 0; i < 2000; ++i) {
        const auto lines = log.lines();
        if (std::count(lines.begin(), lines.end(), "Discordへの通知成功: 200") == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    EXPECT_FALSE(log.contains("notice-token"));
}

TEST_F(SessionStateTest, WithoutAWebhookTheNoticesSendNothing) {
    test::HttpTestServer server;
    DISCORD_WEBHOOK_URL.set("");
    post_monitoring_stopped();
    post_monitoring_resumed("x");
    EXPECT_FALSE(server.wait_for_requests(1, 0.5));
}

// set_mode tells the observer of every change, and only of a change; on_quit
// runs the end steps with who chose the end.
TEST_F(SessionStateTest, ModeChangesReachTheObserverAndQuitRunsTheEndSteps) {
    std::vector<std::pair<Mode, Mode>> changes;
    install_mode_observer([&](Mode before, Mode after, ModeSource) { changes.emplace_back(before, after); });
    set_mode(Mode::Absence);
    set_mode(Mode::Absence);
    set_mode(Mode::Change);
    set_mode(Mode::None);
    set_mode(Mode::None);
    EXPECT_EQ(changes, (std::vector<std::pair<Mode, Mode>>{
                           {Mode::None, Mode::Absence}, {Mode::Absence, Mode::Change}, {Mode::Change, Mode::None}}));

    std::vector<bool> ends;
    install_end_steps([&](bool user_chose) {
        EXPECT_FALSE(state().monitoring_active.load()) << "the threads are told to end first";
        ends.push_back(user_chose);
    });
    state().monitoring_active = true;
    on_quit();
    state().monitoring_active = true;
    on_quit(false);
    EXPECT_EQ(ends, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kw
