// Absence mode on the weekly schedule: sequences of wall-clock readings
// (stepped back and forward), modes chosen by hand, locks, restarts and the
// setting switched off, against the mode, who holds it, the state file and
// the notices the channel gets.
#include "app/schedule_watch.h"

#include <gtest/gtest.h>


#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/lock_watch.h"
#include "app/session_state.h"
#include "app/tray_menu.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "tests/app/settings_window_run.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace kw {
namespace {

using test::HttpTestServer;

// Epoch seconds of a local time in the week of Monday 2027-01-04 (day 0).
double local_epoch(int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 0;
    // Day 0 is 4 January, so day 5 is Saturday 9 January, a day the fixture's schedule leaves out.
    tm.tm_mday = 4 + day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value leaves it to mktime to work out whether daylight saving applies, so the
    // result shows the wanted hour in whatever zone the machine runs in.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

// Puts a fake clock, a fake session lock and a local HTTP server around the schedule code, so a
// test can move the time, lock the screen and read what the channel would have received. Notices
// wait in the outbox until a test pumps it.
class ScheduleWatchTest : public test::SeamsFixture {
protected:
    void SetUp() override {
        test::SeamsFixture::SetUp();
        server.set_bucket(0);
        DISCORD_WEBHOOK_URL.set(server.url());
        ARM_ON_SCREEN_LOCK = true;
        SCHEDULE_ENABLED = true;
        // The five low bits are Monday to Friday, with Monday as bit 0. The cases rely on this:
        // day 0 arms, day 5 does not.
        SCHEDULE_DAYS = 0b0011111;
        SCHEDULE_START.set("09:00");
        SCHEDULE_END.set("18:00");
        // The outbox needs the work directory, and the installed pointer does not own it; the
        // fixture does.
        outbox = std::make_unique<Outbox>(work.path() / "outbox");
        install_outbox(outbox.get());
        install_session_lock(&source);
        // Steps that call set_mode directly depend on this observer: set_mode reports each change
        // to it, and the notices and the state file are checked against those changes.
        install_mode_observer(follow_mode_change);
    }
    void TearDown() override {
        // The fixture's members are destroyed only after TearDown, so the raw pointers to the lock
        // source and the outbox are taken back here while both still exist.
        reset_schedule_watch();
        install_mode_observer({});
        install_session_lock(nullptr);
        install_outbox(nullptr);
        test::SeamsFixture::TearDown();
    }
    // The wall clock shows `day` `hour`:`minute`; the monotonic clock goes on.
    void wall(int day, int hour, int minute) { fake_clock.shift_wall(local_epoch(day, hour, minute) - clock().now()); }
    // A start of the program (after an end it did not choose): what the
    // state file says comes back, then the schedule is read.
    void start() {
        // Only the state in memory is reset. The state file stays, so a second start() in one
        // sequence reads what the first one left, which is what makes it a restart. The saved
        // session goes to the lock watch before the schedule is read, so the schedule meets the
        // restored mode.
        reset_state();
        state().monitoring_active = true;
        start_lock_watch(read_session_state());
        start_schedule_watch(nullptr);
    }
    // Sends what still waits, then returns the text of every request since the server was last
    // cleared, not just the new ones.
    std::vector<std::string> posts() {
        outbox->pump(Lane::Reports);
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.content());
        return out;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // outbox goes before its directory and before the server it posts to.
    HttpTestServer server;
    test::TempWorkDir work;
    test::LogCapture log;
    std::unique_ptr<Outbox> outbox;
    test::FakeSessionLock source;
};

// Expected notices, word for word as the server receives them: a bold title, a line break and the
// sentence. The sentence tells who caused the change, so a notice from the wrong source fails a
// case even when its title is right.
const std::string STARTED = "**監視開始**\nスケジュールにより不在監視を開始しました。";
const std::string ENDED = "**監視停止**\nスケジュールの終了により不在監視を停止しました。";
const std::string STOPPED = "**監視停止**\n監視を停止しました。";
const std::string ARMED = "**監視開始**\n画面ロックのため不在監視を開始しました。";
const std::string DISARMED = "**監視停止**\n画面ロックが解除されたため、不在監視を停止しました。";
// The full text goes on with the times of the gap, so only this beginning is compared.
const std::string RESUMED = "**監視再開**\n前回の予期しない終了のあと、";  // a prefix
const std::string NOT_RESUMED =
    "**監視停止**\n前回の予期しない終了のあと、スケジュールの時間外になっていたため、"
    "スケジュールで開始した不在監視は再開しませんでした。";
const std::string SETTING_OFF =
    "**監視停止**\n「スケジュールで不在監視を行う」がオフになったため、スケジュールで開始した不在監視を停止しました。";

// One event in a sequence. At moves the clock and reads the schedule, Start does the same through
// a program start, and the others act at the time the clock already shows.
struct Step {
    enum Kind { At, Start, Absence, Change, Stop, Lock, Unlock, SettingOff } kind;
    int day = 0, hour = 0, minute = 0;  // At and Start: the wall clock then
};
Step at(int day, int hour, int minute) {
    return {Step::At, day, hour, minute};
}
Step start_at(int day, int hour, int minute) {
    return {Step::Start, day, hour, minute};
}
// These carry no time; their zero day, hour and minute are not read.
const Step ABSENCE{Step::Absence}, CHANGE{Step::Change}, STOP{Step::Stop}, LOCK{Step::Lock}, UNLOCK{Step::Unlock},
    SETTING_OFF_STEP{Step::SettingOff};

// Runs each sequence on the same fixture, then checks four things against each other: the mode,
// who holds it, the notices in order, and the state file that a restart would read.
TEST_F(ScheduleWatchTest, SequencesAgainstTheModeAndTheNotices) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Mode mode;
        // Absence mode with both false belongs to the user, so neither the end of the hours nor an
        // unlock may take it away.
        bool by_schedule, by_lock;
        std::vector<std::string> posts;  // RESUMED matches as a prefix
    };
    // In the case of the user's stop, 09:00 arms and posts STARTED, the stop posts STOPPED, and
    // 09:30 must not arm again although it is inside the hours. 18:00 posts nothing because
    // nothing is running, and 09:00 on the next day arms with a second STARTED. In the step back
    // from 09:01 to 08:50, the mode stays on without ENDED, so reaching 09:00 again gives no
    // second STARTED.
    const Case cases[] = {
        {"the hours begin and end",
         {start_at(0, 8, 59), at(0, 9, 0), at(0, 12, 0), at(0, 18, 0)},
         Mode::None,
         false,
         false,
         {STARTED, ENDED}},
        {"started inside the hours", {start_at(0, 10, 0)}, Mode::Absence, true, false, {STARTED}},
        {"a day not chosen", {start_at(5, 8, 0), at(5, 9, 0), at(5, 18, 0)}, Mode::None, false, false, {}},
        {"the user's mode before the hours stays",
         {start_at(0, 8, 0), CHANGE, at(0, 9, 0), at(0, 18, 0)},
         Mode::Change,
         false,
         false,
         {}},
        {"the user's absence during the hours stays after them",
         {start_at(0, 8, 0), at(0, 9, 0), ABSENCE, at(0, 18, 0)},
         Mode::Absence,
         false,
         false,
         {STARTED}},
        {"the user's stop holds until the hours end, the next start arms",
         {start_at(0, 8, 0), at(0, 9, 0), STOP, at(0, 9, 30), at(0, 18, 0), at(1, 9, 0)},
         Mode::Absence,
         true,
         false,
         {STARTED, STOPPED, STARTED}},
        {"a mode chosen after the hours is the user's",
         {start_at(0, 17, 0), at(0, 18, 0), CHANGE, at(1, 9, 0)},
         Mode::Change,
         false,
         false,
         {STARTED, ENDED}},
        {"the lock during the hours",
         {start_at(0, 9, 0), LOCK, UNLOCK, at(0, 18, 0)},
         Mode::None,
         false,
         false,
         {STARTED, ENDED}},
        {"locked during the hours, the lock keeps it after them",
         {start_at(0, 9, 0), LOCK, at(0, 18, 0)},
         Mode::Absence,
         false,
         true,
         {STARTED}},
        {"... until the unlock",
         {start_at(0, 9, 0), LOCK, at(0, 18, 0), UNLOCK},
         Mode::None,
         false,
         false,
         {STARTED, DISARMED}},
        {"the lock's mode when the hours begin",
         {start_at(0, 8, 0), LOCK, at(0, 9, 0), UNLOCK},
         Mode::Absence,
         true,
         false,
         {ARMED}},
        {"stepped back before the start and forward again",
         {start_at(0, 9, 1), at(0, 8, 50), at(0, 9, 0), at(0, 10, 0)},
         Mode::Absence,
         true,
         false,
         {STARTED}},
        {"stepped back across the end",
         {start_at(0, 9, 0), at(0, 18, 1), at(0, 17, 55), at(0, 18, 0)},
         Mode::None,
         false,
         false,
         {STARTED, ENDED}},
        {"stepped forward across the end",
         {start_at(0, 17, 50), at(0, 19, 10)},
         Mode::None,
         false,
         false,
         {STARTED, ENDED}},
        {"a restart inside the hours resumes without a second start",
         {start_at(0, 9, 0), start_at(0, 10, 0)},
         Mode::Absence,
         true,
         false,
         {STARTED, RESUMED}},
        {"... and ends with them",
         {start_at(0, 9, 0), start_at(0, 10, 0), at(0, 18, 0)},
         Mode::None,
         false,
         false,
         {STARTED, RESUMED, ENDED}},
        {"a restart after the hours does not resume",
         {start_at(0, 9, 0), start_at(0, 19, 0)},
         Mode::None,
         false,
         false,
         {STARTED, NOT_RESUMED}},
        {"the setting switched off inside the hours",
         {start_at(0, 9, 0), SETTING_OFF_STEP},
         Mode::None,
         false,
         false,
         {STARTED, SETTING_OFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Anything the previous case left waiting is sent first and then cleared with the rest; in
        // the other order it would count among this case's notices.
        outbox->pump(Lane::Reports);
        server.clear();
        // Without this the first Start would find the previous case's file and could be taken for
        // a restart.
        clear_session_state();
        SCHEDULE_ENABLED = true;
        source.set_state(false);
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::At:
                    wall(step.day, step.hour, step.minute);
                    // The schedule is read once per step, so going from 17:50 to 19:10 gives no
                    // reading at 18:00 itself; the end has to be noticed afterwards.
                    check_schedule();
                    break;
                case Step::Start:
                    wall(step.day, step.hour, step.minute);
                    start();
                    break;
                case Step::Absence:
                    // A set_mode call that names no source counts as the user's choice, here and
                    // in the next two steps.
                    set_mode(Mode::Absence);
                    break;
                case Step::Change:
                    set_mode(Mode::Change);
                    break;
                case Step::Stop:
                    set_mode(Mode::None);
                    break;
                case Step::Lock:
                    source.set_locked(true);
                    break;
                case Step::Unlock:
                    source.set_locked(false);
                    break;
                case Step::SettingOff:
                    // The value changes before the call, which acts on the setting as it then
                    // stands.
                    SCHEDULE_ENABLED = false;
                    on_schedule_setting_applied();
                    break;
            }
            // Sent before the clock moves on, as the sender would.
            outbox->pump(Lane::Reports);
        }
        EXPECT_EQ(state().selected_mode.load(), c.mode);
        EXPECT_EQ(state().mode_from_schedule.load(), c.by_schedule);
        EXPECT_EQ(state().mode_from_lock.load(), c.by_lock);
        const std::vector<std::string> got = posts();
        // An ASSERT, because the loop below indexes both lists with the same i. A wrong count ends
        // the whole test, not just this case.
        ASSERT_EQ(got.size(), c.posts.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            if (c.posts[i] == RESUMED) {
                // rfind with position 0 can match only at the very start, so this is a prefix
                // test.
                EXPECT_EQ(got[i].rfind(RESUMED, 0), 0u) << got[i];
            } else {
                EXPECT_EQ(got[i], c.posts[i]);
            }
        }
        for (const auto& r : server.requests()) EXPECT_EQ(r.flags(), "4096") << "notices arrive without a push";
        // Memory and file must agree, or a restart would bring back a different mode or holder.
        const SavedSession saved = read_session_state();
        EXPECT_EQ(saved.mode, c.mode);
        EXPECT_EQ(saved.by_schedule, c.by_schedule);
        EXPECT_EQ(saved.by_lock, c.by_lock);
        state().monitoring_active = false;
        source.set_state(false);
        set_mode(Mode::None);
    }
}

// The line under the controls says when watching next starts or ends.
TEST_F(ScheduleWatchTest, TheLineSaysWhenWatchingNextStartsOrEnds) {
    // Start and end are minutes after midnight: 540 is 09:00 and 1080 is 18:00.
    const WeeklySchedule workdays{0b0011111, 9 * 60, 18 * 60};
    struct Case {
        int day, hour, minute;
        WeeklySchedule schedule;
        bool enabled;
        std::string text;
    };
    // Friday 19:00 skips the weekend and is too far off for a word like 明日, so the date is written
    // out. The hours from 22:00 to 06:00 cross midnight, so at 23:00 the end falls on the next
    // day. An empty day mask and equal times each get their own explanation, and a disabled
    // schedule gives an empty line.
    const std::vector<Case> cases = {
        {0, 8, 0, workdays, true, "次の開始: 今日 09:00"},
        {0, 10, 0, workdays, true, "スケジュールの時間内です。今日 18:00に終了します。"},
        {0, 19, 0, workdays, true, "次の開始: 明日 09:00"},
        {4, 19, 0, workdays, true, "次の開始: 1月11日(月) 09:00"},
        {0, 23, 0, {0b0011111, 22 * 60, 6 * 60}, true, "スケジュールの時間内です。明日 06:00に終了します。"},
        {0, 10, 0, {0, 9 * 60, 18 * 60}, true, "曜日が選ばれていないため、スケジュールによる監視は行われません。"},
        {0, 10, 0, {0b0011111, 9 * 60, 9 * 60}, true, "開始と終了に同じ時刻は指定できません。"},
        {0, 10, 0, workdays, false, ""},
    };
    for (const Case& c : cases) {
        wall(c.day, c.hour, c.minute);
        EXPECT_EQ(schedule_status_text(c.enabled, c.schedule), c.text) << c.day << " " << c.hour << ":" << c.minute;
    }
}

// The hours begin while the settings window is open (its user has left the
// desk): the window holds the camera, so it closes as キャンセル would, and
// only then does the mode come on and the channel hear of it.
TEST_F(ScheduleWatchTest, HoursBeginningWhileTheSettingsWindowIsOpenCloseItAndWatchFromThen) {
    wall(0, 8, 59);
    start();
    ASSERT_EQ(state().selected_mode.load(), Mode::None);
    // Kept to prove that closing the window restores the value.
    const double before = CONFIRMATION_TIME_SEC.load();
    EXPECT_TRUE(test::with_settings_window_open([&] {
        CONFIRMATION_TIME_SEC = before + 5;  // a change not applied
        wall(0, 9, 0);
        EXPECT_EQ(check_schedule(), 500) << "read again soon, until the window has gone";
        EXPECT_EQ(state().selected_mode.load(), Mode::None) << "the window still holds the camera";
        EXPECT_EQ(outbox->pending(Lane::Reports), 0u);
    }));
    EXPECT_FALSE(state().is_settings_window_open.load());
    EXPECT_EQ(CONFIRMATION_TIME_SEC.load(), before) << "closed as キャンセル";
    // The reading inside the window only made it close. This second one, with the camera free
    // again, turns the mode on, and exactly one STARTED follows.
    check_schedule();
    EXPECT_EQ(state().selected_mode.load(), Mode::Absence);
    EXPECT_TRUE(state().mode_from_schedule.load());
    EXPECT_EQ(posts(), std::vector<std::string>{STARTED});
}

}  // namespace
}  // namespace kw
