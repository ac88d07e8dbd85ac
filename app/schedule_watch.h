#pragma once
// Absence mode on the weekly schedule (scheduleEnabled, scheduleDays,
// scheduleStart, scheduleEnd): on when the hours begin, off when they end,
// each said in a notice; a mode the user chose is never changed, and the
// user's 監視停止 inside the hours holds until they end. The wall clock is
// read as the user reads it, each start and end fires once however the clock
// is stepped. Every function runs on the UI thread.

#include <optional>
#include <string>

#include "core/schedule.h"

class QObject;

namespace kw {

// "スケジュールにより不在監視を開始しました。"
extern const char* const SCHEDULE_STARTED_MESSAGE;
// "スケジュールの終了により不在監視を停止しました。"
extern const char* const SCHEDULE_ENDED_MESSAGE;

// The longest wait between two readings of the wall clock while the schedule
// is on (milliseconds): an end is seen within this, and a clock stepped by
// hand is noticed within it too.
inline constexpr int SCHEDULE_CHECK_MAX_MS = 30000;

// The schedule the settings describe now; nullopt when it is off or cannot
// hold (no valid times, equal times).
std::optional<WeeklySchedule> configured_schedule();

// The span of the hours that holds the wall clock's time now (installed
// clock, local time), when the schedule is on.
std::optional<ScheduleSpan> schedule_span_now();

// One reading of the clock: starts or ends the schedule's mode as the
// tracker says, with their notices and lines. Returns the milliseconds until
// the next reading is due (at most SCHEDULE_CHECK_MAX_MS; -1 while the
// schedule is off: nothing to wait for).
int check_schedule();

// At start, after the mode of an earlier run came back (a schedule's mode
// resumed inside its hours is not started or posted again): reads the clock
// at once (a program started inside the hours starts the mode), then on
// single-shot timers of `context` (none while the schedule is off). A null
// context reads once.
void start_schedule_watch(QObject* context);

// After the settings were applied: the schedule switched off, or hours that
// no longer hold now, turn the schedule's mode off (with a notice); hours
// that hold now turn it on.
void on_schedule_setting_applied();

// For tests: forgets what the tracker saw.
void reset_schedule_watch();

}  // namespace kw
