#pragma once
// The weekly schedule of absence mode, as pure functions of the local wall
// clock: which days, from which time to which (an end earlier than the start
// spans midnight, into the next day), and a tracker that turns successive
// readings of the clock into starts and ends, each fired once per span however
// the clock is stepped.
//
// Times are "civil minutes": minutes counted from 1970-01-01 00:00 of the
// local calendar (the wall clock as the user reads it, daylight saving
// included), so that a clock change moves the schedule with it.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

inline constexpr int MINUTES_PER_DAY = 1440;

struct WeeklySchedule {
    // Bit d-1 set: the hours begin on ISO weekday d (1 Monday ... 7 Sunday).
    int days = 0;
    // Minutes after local midnight, 0 to 1439; start != end.
    int start_minute = 0;
    int end_minute = 0;
};

// "HH:MM" (two digits each, 00:00 to 23:59) in minutes; nullopt otherwise.
std::optional<int> parse_clock_time(std::string_view text);
// Minutes after midnight as "HH:MM".
std::string clock_time_text(int minutes);

// ISO weekday numbers (1 to 7) as the day bits; nullopt when one is out of
// range. Repeats are allowed.
std::optional<int> day_bits(const std::vector<int>& days);
// The day bits as sorted ISO weekday numbers.
std::vector<int> day_numbers(int bits);

// The civil minute of a broken-down local time, and the ISO weekday of a
// civil day (days since 1970-01-01 of the local calendar).
long long civil_minute(const std::tm& local);
int iso_weekday_of_day(long long civil_day);

// One stretch of the hours: [start, end) in civil minutes; `day` is the civil
// day on which it begins.
struct ScheduleSpan {
    long long day = 0;
    long long start = 0;
    long long end = 0;
};

// The span that holds `minute`, if any.
std::optional<ScheduleSpan> span_at(const WeeklySchedule& schedule, long long minute);
// The first span that begins after `minute` (within two weeks); nullopt when
// no day is chosen.
std::optional<ScheduleSpan> next_span_after(const WeeklySchedule& schedule, long long minute);

// The line under the schedule's controls: when watching next starts, or when
// it ends, by the installed clock's local time ("" when `enabled` is false).
std::string schedule_status_text(bool enabled, const WeeklySchedule& schedule);

// What the schedule asks for after a reading of the clock.
struct ScheduleStep {
    bool end = false;    // the span it had started is over: turn its mode off
    bool start = false;  // a span has begun that was not started yet: turn it on
    // Spans that began and ended between two readings (the clock was stepped
    // forward over them, or the computer slept): never started, said in a line.
    int skipped = 0;
};

// Follows the wall clock across readings. A span is started at most once and
// ended at most once: a clock stepped back before a start that already fired
// keeps the mode on until that span's end, and does not fire the start again;
// a clock stepped forward past an end fires that end.
class ScheduleTracker {
public:
    // `minute`: the civil minute read now. The first reading starts a span
    // that holds it (a program started inside the hours).
    ScheduleStep step(const WeeklySchedule& schedule, long long minute);
    // The span whose start fired and whose end has not (while the schedule's
    // mode may be on).
    const std::optional<ScheduleSpan>& active() const { return active_; }
    // A span taken as already started (the mode came back at a restart).
    void adopt(const ScheduleSpan& span);
    // Forgets everything: the next reading is a first one (the schedule was
    // switched on or changed).
    void reset();

private:
    std::optional<ScheduleSpan> active_;
    std::optional<long long> last_started_day_;
    std::optional<long long> last_minute_;
};

}  // namespace kw
