// Absence mode armed by the screen lock: sequences of locks, unlocks, modes
// chosen by hand, crashes and the setting switched off, against the mode that
// follows and the posts the channel gets; and the arrival held for the grace
// time, withdrawn by an unlock within it.
#include "app/lock_watch.h"
#include "app/session_state.h"
#include "app/tray_menu.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "settings_ui/settings_window.h"
#include "settings_ui/window_close.h"
#include "tests/app/settings_window_run.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace kw {
namespace {

using test::HttpTestServer;

class LockWatchTest : public test::SeamsFixture {
protected:
    void SetUp() override {
        test::SeamsFixture::SetUp();
        DISCORD_WEBHOOK_URL.set(server.url());
        ARM_ON_SCREEN_LOCK = true;
        outbox = std::make_unique<Outbox>(work.path() / "outbox");
        install_outbox(outbox.get());
        install_session_lock(&source);
        install_mode_observer(follow_mode_change);
        start(false);
    }
    void TearDown() override {
        install_mode_observer({});
        install_session_lock(nullptr);
        install_outbox(nullptr);
        test::SeamsFixture::TearDown();
    }
    // A start of the program with the session locked or not: what the state
    // file says comes back as the program would bring it back.
    void start(bool locked) {
        reset_state();
        state().monitoring_active = true;
        source.set_state(locked);
        start_lock_watch(read_session_state());
    }
    // Everything due in the outbox, sent; the texts the channel got so far.
    std::vector<std::string> posts() {
        outbox->pump(Lane::Reports);
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.content());
        return out;
    }

    HttpTestServer server;
    test::TempWorkDir work;
    test::LogCapture log;
    std::unique_ptr<Outbox> outbox;
    test::FakeSessionLock source;
};

enum class Step { Lock, Unlock, Absence, Change, Stop, CrashLocked, CrashUnlocked, SettingOff };

const std::string ARMED = "**監視開始**\n画面ロックのため不在監視を開始しました。";
const std::string DISARMED = "**監視停止**\n画面ロックが解除されたため、不在監視を停止しました。";
const std::string STOPPED = "**監視停止**\n監視を停止しました。";
const std::string SETTING_OFF =
    "**監視停止**\n「画面ロック中は不在監視を行う」がオフになったため、画面ロックで開始した不在監視を停止しました。";
const std::string NOT_RESUMED =
    "**監視停止**\n前回の予期しない終了のあと、画面ロックが解除されていたため、画面ロックで開始した不在監視は再開しませんでした。";
const std::string RESUMED = "**監視再開**\n前回の予期しない終了のあと、";  // a prefix

TEST_F(LockWatchTest, SequencesAgainstTheModeAndThePosts) {
    struct Case {
        const char* name;
        bool setting;
        std::vector<Step> steps;
        Mode mode;
        bool from_lock;
        std::vector<std::string> posts;  // RESUMED matches as a prefix
    };
    using S = Step;
    const Case cases[] = {
        {"lock arms, unlock disarms", true, {S::Lock, S::Unlock}, Mode::None, false, {ARMED, DISARMED}},
        {"setting off: the lock changes nothing", false, {S::Lock, S::Unlock}, Mode::None, false, {}},
        {"change chosen before the lock stays", true, {S::Change, S::Lock, S::Unlock}, Mode::Change, false, {}},
        {"absence chosen before the lock stays", true, {S::Absence, S::Lock, S::Unlock}, Mode::Absence, false, {}},
        {"change chosen while locked is the user's", true, {S::Lock, S::Change, S::Unlock}, Mode::Change, false,
         {ARMED}},
        {"absence chosen while locked is the user's", true, {S::Lock, S::Absence, S::Unlock}, Mode::Absence, false,
         {ARMED}},
        {"stopped by hand while locked", true, {S::Lock, S::Stop, S::Unlock}, Mode::None, false, {ARMED, STOPPED}},
        {"chosen by hand after the unlock stays through the next lock", true,
         {S::Lock, S::Unlock, S::Absence, S::Lock, S::Unlock}, Mode::Absence, false, {ARMED, DISARMED}},
        {"crash while locked and armed, still locked at the start", true, {S::Lock, S::CrashLocked}, Mode::Absence,
         true, {ARMED, RESUMED}},
        {"... and then unlocked", true, {S::Lock, S::CrashLocked, S::Unlock}, Mode::None, false,
         {ARMED, RESUMED, DISARMED}},
        {"crash while locked and armed, unlocked at the start", true, {S::Lock, S::CrashUnlocked}, Mode::None,
         false, {ARMED, NOT_RESUMED}},
        {"crash with the user's mode, unlocked at the start", true, {S::Lock, S::Change, S::CrashUnlocked},
         Mode::Change, false, {ARMED, RESUMED}},
        {"start while locked arms", true, {S::CrashLocked}, Mode::Absence, true, {ARMED}},
        {"setting switched off while armed", true, {S::Lock, S::SettingOff, S::Unlock}, Mode::None, false,
         {ARMED, SETTING_OFF}},
        {"setting switched off with the user's mode", true, {S::Change, S::Lock, S::SettingOff}, Mode::Change, false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outbox->pump(Lane::Reports);  // what the last case's end queued
        clock().sleep(3.0);           // the webhook's bucket refilled for each case
        server.clear();
        clear_session_state();
        ARM_ON_SCREEN_LOCK = c.setting;
        start(false);
        for (const Step step : c.steps) {
            switch (step) {
                case S::Lock: source.set_locked(true); break;
                case S::Unlock: source.set_locked(false); break;
                case S::Absence: set_mode(Mode::Absence); break;
                case S::Change: set_mode(Mode::Change); break;
                case S::Stop: set_mode(Mode::None); break;
                case S::CrashLocked: start(true); break;
                case S::CrashUnlocked: start(false); break;
                case S::SettingOff:
                    ARM_ON_SCREEN_LOCK = false;
                    on_lock_setting_applied();
                    break;
            }
        }
        EXPECT_EQ(state().selected_mode.load(), c.mode);
        EXPECT_EQ(state().mode_from_lock.load(), c.from_lock);
        const std::vector<std::string> got = posts();
        ASSERT_EQ(got.size(), c.posts.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            if (c.posts[i] == RESUMED) {
                EXPECT_EQ(got[i].rfind(RESUMED, 0), 0u) << got[i];
            } else {
                EXPECT_EQ(got[i], c.posts[i]);
            }
        }
        // The state file says who turned the mode on.
        const SavedSession saved = read_session_state();
        EXPECT_EQ(saved.mode, c.mode);
        EXPECT_EQ(saved.by_lock, c.from_lock);
        set_mode(Mode::None);
    }
}

TEST_F(LockWatchTest, AnArrivalIsHeldForTheGraceAndWithdrawnByAnUnlockWithinIt) {
    LOCK_GRACE_SEC = 30;
    const cv::Mat frame = test::solid_frame(64, 48);
    const std::string arrival = "**不在監視**\n人物を検知(1人)";

    // Unlocked 20 s after the arrival: the owner came back.
    source.set_locked(true);
    queue_held_notification("不在監視", "人物を検知(1人)", frame, LOCK_GRACE_SEC.load());
    EXPECT_EQ(posts(), (std::vector<std::string>{ARMED})) << "held, not sent";
    fake_clock.advance(20);
    source.set_locked(false);
    EXPECT_TRUE(log.contains("保留中の到着通知(1件)を取り消しました")) << log.text();
    EXPECT_EQ(posts(), (std::vector<std::string>{ARMED, DISARMED}));
    fake_clock.advance(60);
    EXPECT_EQ(posts().size(), 2u) << "the arrival never goes out";
    EXPECT_EQ(outbox->pending(Lane::Reports), 0u);

    // Not unlocked within 30 s: posted with its detection time and the frame.
    server.clear();
    source.set_locked(true);
    const double seen_at = fake_clock.now();
    queue_held_notification("不在監視", "人物を検知(1人)", frame, LOCK_GRACE_SEC.load());
    fake_clock.advance(29);
    EXPECT_EQ(posts().size(), 1u) << "still held at 29 s";
    fake_clock.advance(2);
    const std::vector<std::string> got = posts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], arrival + "\n" + detection_time_line_for(seen_at));
    const auto parts = server.requests()[1].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    EXPECT_EQ(test::decode_image(parts[1].body).size(), cv::Size(64, 48));
    source.set_locked(false);
    EXPECT_EQ(posts().size(), 3u) << "only the stop notice follows";
}

TEST_F(LockWatchTest, AHeldArrivalOutlivesARestartAndOtherReportsGoPastIt) {
    LOCK_GRACE_SEC = 30;
    source.set_locked(true);
    queue_held_notification("不在監視", "人物を検知(1人)", cv::Mat(), LOCK_GRACE_SEC.load());
    queue_report_message("**カメラ異常**\nx");
    EXPECT_EQ(posts(), (std::vector<std::string>{ARMED, "**カメラ異常**\nx"}));

    // The program crashes and comes back while still locked: the hold stands.
    install_outbox(nullptr);
    outbox = std::make_unique<Outbox>(work.path() / "outbox");
    install_outbox(outbox.get());
    start(true);
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(outbox->pending(Lane::Reports), 1u);
    fake_clock.advance(31);
    const std::vector<std::string> got = posts();
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[2].rfind(RESUMED, 0), 0u);
    EXPECT_EQ(got[3].rfind("**不在監視**\n人物を検知(1人)\n検知時刻: ", 0), 0u) << got[3];

    // Held again, then a start finds the session unlocked: withdrawn.
    server.clear();
    queue_held_notification("不在監視", "人物を検知(1人)", cv::Mat(), LOCK_GRACE_SEC.load());
    install_outbox(nullptr);
    outbox = std::make_unique<Outbox>(work.path() / "outbox");
    install_outbox(outbox.get());
    start(false);
    EXPECT_EQ(posts(), (std::vector<std::string>{NOT_RESUMED}));
    fake_clock.advance(31);
    EXPECT_EQ(posts().size(), 1u) << "the arrival never goes out";
    EXPECT_EQ(outbox->pending(Lane::Reports), 0u);
}

// The lock comes while the settings window is open (the user opened it and
// was called away): the window holds the camera, so it closes as キャンセル
// would, and only then does the mode come on and the channel hear of it; an
// unlock before the window has gone leaves the room as it was.
TEST_F(LockWatchTest, ALockWhileTheSettingsWindowIsOpenClosesItAndWatchesFromThen) {
    struct Case {
        const char* name;
        bool unlock_before_close;
        Mode mode;
        std::vector<std::string> posts;
    } cases[] = {
        {"locked", false, Mode::Absence, {ARMED}},
        {"unlocked again before the window went", true, Mode::None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock().sleep(3.0);
        server.clear();
        clear_session_state();
        start(false);
        const double before = CONFIRMATION_TIME_SEC.load();
        bool mode_came_with_the_window_open = false;
        install_mode_observer([&](Mode was, Mode now, ModeSource source) {
            mode_came_with_the_window_open = mode_came_with_the_window_open || state().is_settings_window_open.load();
            follow_mode_change(was, now, source);
        });
        EXPECT_TRUE(test::with_settings_window_open([&] {
            CONFIRMATION_TIME_SEC = before + 5;  // a change not applied
            source.set_locked(true);
            // Nothing yet: the window still holds the camera.
            EXPECT_EQ(state().selected_mode.load(), Mode::None);
            EXPECT_EQ(outbox->pending(Lane::Reports), 0u);
            if (c.unlock_before_close) source.set_locked(false);
        }));
        EXPECT_FALSE(state().is_settings_window_open.load());
        EXPECT_EQ(CONFIRMATION_TIME_SEC.load(), before) << "closed as キャンセル";
        EXPECT_EQ(state().selected_mode.load(), c.mode);
        EXPECT_EQ(state().mode_from_lock.load(), c.mode != Mode::None);
        EXPECT_FALSE(mode_came_with_the_window_open);
        EXPECT_EQ(posts(), c.posts);
        source.set_locked(false);
        outbox->pump(Lane::Reports);
    }
    install_mode_observer(follow_mode_change);
}

// The grace is measured on the monotonic clock: the wall clock set back or
// forward an hour during it (by hand, by a time server) neither stretches nor
// ends it. Across a restart only the stored wall time is left; one further
// away than the grace itself is not trusted, and the hold lasts at most the
// grace from the start. Times are seconds after the arrival.
TEST_F(LockWatchTest, TheGraceHoldsThroughWallClockSteps) {
    LOCK_GRACE_SEC = 30;
    struct Case {
        const char* name;
        double wall_step;   // at 5 s
        bool restart;       // right after the step, still locked
        bool unlock_at_8;   // the owner comes back
        double quiet_at;    // not sent by then
        double sent_by;     // sent by then; < 0: never
    };
    const Case cases[] = {
        {"set back an hour, still locked: sent at the grace", -3600, false, false, 29, 31},
        {"set forward an hour, still locked: sent at the grace", 3600, false, false, 29, 31},
        {"set back an hour, the owner unlocks at 8 s", -3600, false, true, 29, -1},
        {"set forward an hour, the owner unlocks at 8 s", 3600, false, true, 29, -1},
        {"restart after the clock went back an hour: the grace from the start", -3600, true, false, 34, 36},
        {"restart after the clock went forward an hour: due", 3600, true, false, 0, 6},
        {"restart without a step: the grace's rest", 0, true, false, 29, 31},
    };
    const auto arrivals = [&] {
        outbox->pump(Lane::Reports);
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.content().rfind("**不在監視**", 0) == 0;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock().sleep(3.0);  // the webhook's bucket refilled for each case
        server.clear();
        clear_session_state();
        start(false);
        source.set_locked(true);
        const double seen = fake_clock.monotonic();
        const auto at = [&](double t) { fake_clock.set(seen + t + fake_clock.now() - fake_clock.monotonic()); };
        queue_held_notification("不在監視", "人物を検知(1人)", cv::Mat(), LOCK_GRACE_SEC.load());
        at(5);
        EXPECT_EQ(arrivals(), 0u) << "held at 5 s";
        fake_clock.shift_wall(c.wall_step);
        if (c.restart) {
            install_outbox(nullptr);
            outbox = std::make_unique<Outbox>(work.path() / "outbox");
            install_outbox(outbox.get());
            start(true);
        }
        if (c.unlock_at_8) {
            at(8);
            source.set_locked(false);
        }
        if (c.quiet_at > 5) {
            at(c.quiet_at);
            EXPECT_EQ(arrivals(), 0u) << "still held at " << c.quiet_at << " s";
        }
        at(c.sent_by < 0 ? 600 : c.sent_by);
        EXPECT_EQ(arrivals(), c.sent_by < 0 ? 0u : 1u);
        EXPECT_EQ(outbox->pending(Lane::Reports), 0u);
        source.set_locked(false);
        set_mode(Mode::None);
        outbox->pump(Lane::Reports);
        fake_clock.shift_wall(-c.wall_step);
    }
}

}  // namespace
}  // namespace kw
