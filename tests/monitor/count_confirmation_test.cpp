// The confirmation of counts, sequence by sequence: scripted counts through
// the monitoring pass on a scripted camera, the fake clock, reports posted to
// a local server.

#include "monitor_test_util.h"

#include "monitor/count_confirmation.h"
#include "tests/support/http_test_server.h"

#include <optional>
#include <string>
#include <vector>

namespace kw::test {
namespace {

// ---------------------------------------------------------------------------
// Scenario table. Every pass is a detection pass: the clock moves 1 s per pass
// (the detection interval is 0.5 s), so pass k runs at t0 + k seconds. The
// confirmation time is 2 s, so a candidate taken at pass k is confirmed at
// pass k + 3 (at k + 2 it has held exactly 2 s).

struct Segment {
    int passes;
    int count;                   // what the counter returns in these passes
    std::optional<Mode> mode{};  // chosen before the segment's first pass
    bool motion = true;          // false: the camera shows a still room
    bool by_lock = false;        // the mode is the screen lock's
};

struct Expected {
    int pass;
    std::string line;
};

struct Scenario {
    std::string name;
    std::vector<Segment> segments;
    int cooldown = 300;
    std::vector<Expected> lines;     // mode-change, baseline and confirmation lines
    std::vector<std::string> posts;  // `content` of every report, in order
    std::optional<int> shown{};      // current_person_count_global at the end
    std::optional<int> stable{};     // the loop's stable count at the end
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

const std::string ABSENCE = "監視モード変更: なし -> absence";
const std::string CHANGE = "監視モード変更: なし -> change";

std::string baseline(int n) { return "基準人数を " + std::to_string(n) + " 人に設定しました。"; }
std::string confirmed(int s, int c) {
    return "人数変化を確定: " + std::to_string(s) + "人 -> " + std::to_string(c) + "人";
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"absence_two_already_in_view_reported_once",
         {{12, 2, Mode::Absence}},
         300,
         {{1, ABSENCE}, {8, confirmed(0, 2)}},
         {"**不在監視**\n人物を検知(2人)"}},
        {"change_mode_sets_baseline_without_report",
         {{10, 2, Mode::Change}},
         300,
         {{1, CHANGE}, {5, baseline(2)}},
         {}},
        {"change_one_to_two_and_back_reported_with_cooldown_zero",
         {{5, 1, Mode::Change}, {8, 2}, {8, 1}},
         0,
         {{1, CHANGE}, {5, baseline(1)}, {11, confirmed(1, 2)}, {19, confirmed(2, 1)}},
         {"**人数変化監視**\n1人→2人", "**人数変化監視**\n2人→1人"}},
        {"change_zero_to_one_and_back_not_reported",
         {{5, 0, Mode::Change}, {8, 1}, {8, 0}},
         0,
         {{1, CHANGE}, {5, baseline(0)}, {11, confirmed(0, 1)}, {19, confirmed(1, 0)}},
         {}},
        {"absence_two_to_three_to_zero_not_reported",
         {{10, 2, Mode::Absence}, {8, 3}, {8, 0}},
         0,
         {{1, ABSENCE}, {8, confirmed(0, 2)}, {16, confirmed(2, 3)}, {24, confirmed(3, 0)}},
         {"**不在監視**\n人物を検知(2人)"}},
        {"absence_departure_not_reported_next_arrival_is",
         {{10, 2, Mode::Absence}, {8, 0}, {8, 2}},
         0,
         {{1, ABSENCE}, {8, confirmed(0, 2)}, {16, confirmed(2, 0)}, {24, confirmed(0, 2)}},
         {"**不在監視**\n人物を検知(2人)", "**不在監視**\n人物を検知(2人)"}},
        {"change_ten_seconds_after_report_is_dropped",
         {{12, 1, Mode::Absence}, {8, 2}},
         300,
         {{1, ABSENCE}, {8, confirmed(0, 1)}, {18, confirmed(1, 2)}},
         {"**不在監視**\n人物を検知(1人)"},
         std::nullopt,
         2},
        {"cooldown_spans_a_mode_change",
         {{10, 1, Mode::Absence}, {5, 1, Mode::Change}, {8, 2}},
         300,
         {{1, ABSENCE}, {8, confirmed(0, 1)}, {11, "監視モード変更: absence -> change"}, {15, baseline(1)},
          {21, confirmed(1, 2)}},
         {"**不在監視**\n人物を検知(1人)"}},
        {"hold_of_exactly_the_confirmation_time_does_not_confirm",
         {{5, 1, Mode::Change}, {5, 2}},
         300,
         {{1, CHANGE}, {5, baseline(1)}},
         {},
         2,
         1},
        {"lower_median_of_0_3_1_1_2_is_1",
         {{1, 0, Mode::Change}, {1, 3}, {1, 1}, {1, 1}, {1, 2}},
         300,
         {{1, CHANGE}, {5, baseline(1)}},
         {},
         1},
        {"no_motion_clears_history_and_shows_zero_keeping_stable",
         {{5, 1, Mode::Change}, {6, 0, std::nullopt, false}},
         300,
         {{1, CHANGE}, {5, baseline(1)}},
         {},
         0,
         1},
        {"hold_measured_across_a_still_stretch_confirms_at_once",
         {{5, 1, Mode::Change}, {3, 2}, {6, 2, std::nullopt, false}, {5, 2}},
         300,
         {{1, CHANGE}, {5, baseline(1)}, {19, confirmed(1, 2)}},
         {"**人数変化監視**\n1人→2人"}},
        // The screen lock's absence mode: the first count becomes the stable
        // one only once it has held, so the owner in view is no arrival; their
        // leaving is confirmed without a report, and the next arrival is held
        // (here for 0 s) and carries its detection time.
        {"lock_absence_owner_leaves_unreported_next_arrival_held",
         {{10, 1, Mode::Absence, true, true}, {8, 0}, {8, 1}},
         0,
         {{1, ABSENCE}, {8, baseline(1)}, {16, confirmed(1, 0)}, {24, confirmed(0, 1)}},
         {"**不在監視**\n人物を検知(1人)\n検知時刻"}},
        {"lock_absence_owner_leaves_a_still_room_which_is_confirmed_empty",
         {{10, 1, Mode::Absence, true, true}, {8, 0, std::nullopt, false}, {8, 1}},
         0,
         {{1, ABSENCE}, {8, baseline(1)}, {16, confirmed(1, 0)}, {26, confirmed(0, 1)}},
         {"**不在監視**\n人物を検知(1人)\n検知時刻"}},
        {"lock_absence_empty_room_at_arming_then_arrival",
         {{10, 0, Mode::Absence, true, true}, {8, 2}},
         0,
         {{1, ABSENCE}, {8, baseline(0)}, {16, confirmed(0, 2)}},
         {"**不在監視**\n人物を検知(2人)\n検知時刻"}},
        {"lock_absence_still_room_is_counted_for_its_first_count",
         {{10, 0, Mode::Absence, false, true}, {8, 1}},
         0,
         {{1, ABSENCE}, {8, baseline(0)}, {18, confirmed(0, 1)}},
         {"**不在監視**\n人物を検知(1人)\n検知時刻"}},
        {"lock_absence_owner_never_leaves_nothing_reported",
         {{14, 1, Mode::Absence, true, true}},
         0,
         {{1, ABSENCE}, {8, baseline(1)}},
         {},
         1,
         1},
    };
    return table;
}

bool is_key_line(const std::string& line) {
    return line.rfind("監視モード変更", 0) == 0 || line.rfind("基準人数", 0) == 0 || line.rfind("人数変化を確定", 0) == 0;
}

class ScenarioTest : public MonitorFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ScenarioTest, LinesAndReports) {
    const Scenario& sc = GetParam();
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    NOTIFICATION_COOLDOWN_SEC = sc.cooldown;
    LOCK_GRACE_SEC = 0;  // held reports are due at once

    // One frame and one scripted count per pass.
    std::vector<cv::Mat> frames;
    std::vector<int> counts;
    for (const Segment& seg : sc.segments) {
        for (int i = 0; i < seg.passes; ++i) {
            frames.push_back(seg.motion ? moving_square_frame(static_cast<int>(frames.size()))
                                        : background_frame());
            counts.push_back(seg.count);
        }
    }
    rig.frames_for = [frames](int) { return frames; };
    int pass = 0;
    int counter_calls = 0;
    loop.count_faces = [&](const cv::Mat&) {
        ++counter_calls;
        return counts.at(static_cast<size_t>(pass - 1));
    };

    LogCapture log;
    const double t0 = fake_clock.now();
    std::vector<Expected> seen;
    size_t consumed = 0;
    for (const Segment& seg : sc.segments) {
        if (seg.mode) {
            state().mode_from_lock = seg.by_lock;
            state().selected_mode = *seg.mode;
        }
        for (int i = 0; i < seg.passes; ++i) {
            ++pass;
            fake_clock.set(t0 + pass);
            monitoring_pass(loop);
            for (const std::string& line : lines_since(log, consumed)) {
                if (is_key_line(line)) seen.push_back({pass, line});
                EXPECT_EQ(line.find("エラー"), std::string::npos) << line;
            }
            consumed = log.lines().size();
        }
    }

    std::vector<std::string> want_lines, got_lines;
    for (const auto& e : sc.lines) want_lines.push_back(std::to_string(e.pass) + ": " + e.line);
    for (const auto& e : seen) got_lines.push_back(std::to_string(e.pass) + ": " + e.line);
    EXPECT_EQ(got_lines, want_lines);
    EXPECT_EQ(rig.opens(), 1) << "the camera stays open across the scenario";

    // Every report went to the outbox; sent now, they arrive in order.
    deliver();
    std::vector<std::string> posts;
    for (const ReceivedRequest& r : server.requests()) {
        const auto parts = r.parts();
        ASSERT_EQ(parts.size(), 2u) << "a report carries its snapshot";
        EXPECT_EQ(parts[0].name, "content");
        EXPECT_EQ(parts[1].filename, "snapshot.jpg");
        EXPECT_EQ(parts[1].content_type, "image/jpeg");
        const cv::Mat decoded = test::decode_image(parts[1].body);
        EXPECT_EQ(decoded.size(), cv::Size(320, 240));
        // A held report's time line ends with the local time: cut there.
        const std::string body = parts[0].body;
        const size_t time_line = body.find("\n検知時刻: ");
        posts.push_back(time_line == std::string::npos ? body : body.substr(0, time_line) + "\n検知時刻");
    }
    EXPECT_EQ(posts, sc.posts);
    if (sc.shown) {
        EXPECT_EQ(state().current_person_count_global.load(), *sc.shown);
    }
    if (sc.stable) {
        EXPECT_EQ(loop.stable_person_count, *sc.stable);
    }
}

INSTANTIATE_TEST_SUITE_P(Monitoring, ScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---------------------------------------------------------------------------

using ConfirmationTest = MonitorFixture;

TEST_F(ConfirmationTest, LowerMedianTakesTheLowerMiddle) {
    EXPECT_EQ(lower_median({0, 3, 1, 1, 2}), 1);
    EXPECT_EQ(lower_median({4, 1}), 1);
    EXPECT_EQ(lower_median({2, 9, 5, 7}), 5);
    EXPECT_EQ(lower_median({3}), 3);
}

// A mode's start, with no camera and no pass: what the counts start from, and
// what survives it.
TEST_F(ConfirmationTest, ANewModeStartsTheCountsOverAndKeepsTheCooldown) {
    struct Case {
        Mode mode;
        bool from_lock;
        int stable;
        bool waiting;
        bool from_schedule = false;
    };
    const Case cases[] = {
        {Mode::None, false, -1, false},
        {Mode::Absence, false, 0, false},
        {Mode::Absence, true, -1, true},
        {Mode::Change, false, -1, false},
        {Mode::Change, true, -1, false},
        {Mode::Absence, false, -1, true, true},
        {Mode::Absence, true, -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode == Mode::None ? "none" : mode_name(c.mode)) + (c.from_lock ? " by lock" : "") +
                     (c.from_schedule ? " by schedule" : ""));
        CountConfirmation conf;
        conf.detection_history = {1, 2, 2};
        conf.stable_person_count = 2;
        conf.potential_person_count = 3;
        conf.last_notification_time = 42.0;
        state().current_person_count_global = 2;
        LogCapture log;
        restart_confirmation(conf, c.mode, c.from_lock, c.from_schedule);
        EXPECT_TRUE(conf.detection_history.empty());
        EXPECT_EQ(conf.stable_person_count, c.stable);
        EXPECT_EQ(conf.potential_person_count, -1);
        EXPECT_EQ(conf.waiting_for_empty_room, c.waiting);
        EXPECT_EQ(conf.last_notification_time, 42.0) << "the cooldown spans a mode change";
        EXPECT_EQ(state().current_person_count_global.load(), 0);
        const bool lock_line = c.waiting && c.from_lock;
        EXPECT_EQ(count_lines_starting(log.lines(), "画面ロック中の不在監視"), lock_line ? 1u : 0u);
        EXPECT_EQ(count_lines_starting(log.lines(), "スケジュールの不在監視"), c.waiting && !lock_line ? 1u : 0u);
    }
}

// A still room drops the history but confirms nothing: the next full history
// is measured against the candidate held before.
TEST_F(ConfirmationTest, AStillRoomKeepsTheStableAndCandidateCounts) {
    state().selected_mode = Mode::Change;
    CountConfirmation conf;
    for (int i = 0; i < DETECTION_HISTORY_SIZE; ++i) add_count(conf, 1, background_frame(), i);
    ASSERT_EQ(conf.stable_person_count, 1);
    for (int i = 0; i < DETECTION_HISTORY_SIZE; ++i) add_count(conf, 2, background_frame(), 10 + i);
    ASSERT_EQ(conf.potential_person_count, 2);
    forget_history(conf);
    EXPECT_TRUE(conf.detection_history.empty());
    EXPECT_EQ(state().current_person_count_global.load(), 0);
    EXPECT_EQ(conf.stable_person_count, 1);
    EXPECT_EQ(conf.potential_person_count, 2);
}

}  // namespace
}  // namespace kw::test
