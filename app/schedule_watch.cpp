#include "app/schedule_watch.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/session_state.h"
#include "app/tray_menu.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "settings_ui/window_close.h"

namespace kw {

const char* const SCHEDULE_STARTED_MESSAGE = "スケジュールにより不在監視を開始しました。";
const char* const SCHEDULE_ENDED_MESSAGE = "スケジュールの終了により不在監視を停止しました。";

namespace {

const char* const SCHEDULE_OFF_MESSAGE =
    "「スケジュールで不在監視を行う」がオフになったため、スケジュールで開始した不在監視を停止しました。";
const char* const SCHEDULE_CHANGED_MESSAGE =
    "スケジュールが変更され、今は時間外になったため、スケジュールで開始した不在監視を停止しました。";

// UI thread only.
ScheduleTracker g_tracker;
std::optional<WeeklySchedule> g_applied;
QPointer<QObject> g_context;
// Each chain of readings carries the generation it was started in; a newer
// start ends the older chain.
int g_generation = 0;
// The hours began while the settings window held the camera: the window was
// closed (as キャンセル) and the mode comes on at the next reading after it.
bool g_start_when_settings_closed = false;
// How soon the next reading comes while the window is going.
constexpr int SETTINGS_CLOSE_RECHECK_MS = 500;

long long minute_now() {
    return civil_minute(clock().local_time(clock().now()));
}

bool same(const std::optional<WeeklySchedule>& a, const std::optional<WeeklySchedule>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->days == b->days && a->start_minute == b->start_minute && a->end_minute == b->end_minute);
}

void start_schedule_mode() {
    if (!state().monitoring_active.load()) return;
    if (state().selected_mode.load() == Mode::None && state().is_settings_window_open.load()) {
        // The window holds the camera and its user is away: it closes as
        // キャンセル would, and the channel hears of the watching only once
        // it has begun.
        if (!g_start_when_settings_closed) {
            print("スケジュールの開始時刻になりました。設定画面を閉じてから(変更は保存しません)、不在監視を開始します。");
        }
        g_start_when_settings_closed = true;
        cancel_settings_window();
        return;
    }
    g_start_when_settings_closed = false;
    const Mode before = state().selected_mode.load();
    set_mode(Mode::Absence, ModeSource::Schedule);
    if (!state().mode_from_schedule.load()) {
        print("スケジュールの開始時刻になりましたが、手動で選んだ監視をそのまま続けます。");
        return;
    }
    if (before != Mode::None) {
        print("スケジュールの開始時刻になりました。画面ロックで開始した不在監視を続けます。");
        return;
    }
    print("スケジュールの開始時刻になりました。不在監視を開始します。");
    post_monitoring_started(SCHEDULE_STARTED_MESSAGE);
}

void end_schedule_mode(const char* message) {
    if (!state().mode_from_schedule.load() || state().selected_mode.load() == Mode::None) return;
    set_mode(Mode::None, ModeSource::Schedule);
    if (state().selected_mode.load() != Mode::None) {
        print("スケジュールの時間が終わりました。画面ロック中のため、不在監視を続けます。");
        return;
    }
    print(message);
    post_monitoring_stopped(message);
}

// Milliseconds until the wall clock reaches civil minute `boundary` (from
// `minute`, the minute read now), by the seconds of the clock now.
int ms_until(long long boundary, long long minute) {
    const double now = clock().now();
    const double into_minute = std::fmod(now, 60.0);  // the zone's offset is whole minutes
    const double ms = (static_cast<double>(boundary - minute) * 60.0 - into_minute) * 1000.0 + 500.0;
    return static_cast<int>(std::clamp(ms, 1000.0, static_cast<double>(SCHEDULE_CHECK_MAX_MS)));
}

void schedule_next_reading(int ms, int generation) {
    if (!g_context || ms < 0) return;
    QTimer::singleShot(ms, Qt::PreciseTimer, g_context.data(), [generation] {
        if (generation != g_generation) return;
        report_failures(CALLBACK_FAILURE, [generation] { schedule_next_reading(check_schedule(), generation); });
    });
}

void restart_readings() {
    ++g_generation;
    schedule_next_reading(check_schedule(), g_generation);
}

}  // namespace

std::optional<WeeklySchedule> configured_schedule() {
    if (!SCHEDULE_ENABLED.load()) return std::nullopt;
    const auto start = parse_clock_time(SCHEDULE_START.get());
    const auto end = parse_clock_time(SCHEDULE_END.get());
    if (!start || !end || *start == *end) return std::nullopt;
    return WeeklySchedule{SCHEDULE_DAYS.load(), *start, *end};
}

std::optional<ScheduleSpan> schedule_span_now() {
    const auto schedule = configured_schedule();
    if (!schedule) return std::nullopt;
    return span_at(*schedule, minute_now());
}

int check_schedule() {
    const auto schedule = configured_schedule();
    g_applied = schedule;
    if (!schedule) return -1;
    const long long minute = minute_now();
    const ScheduleStep step = g_tracker.step(*schedule, minute);
    if (step.skipped > 0) {
        print("警告: 時計が進んだため、スケジュールの時間帯(" + std::to_string(step.skipped) +
              "回)を監視しないまま過ぎました。");
    }
    if (step.end) {
        g_start_when_settings_closed = false;
        end_schedule_mode(SCHEDULE_ENDED_MESSAGE);
    }
    if (step.start || (g_start_when_settings_closed && g_tracker.active())) start_schedule_mode();
    if (g_start_when_settings_closed) return SETTINGS_CLOSE_RECHECK_MS;
    const auto& active = g_tracker.active();
    const auto next = next_span_after(*schedule, minute);
    if (active) return ms_until(active->end, minute);
    return next ? ms_until(next->start, minute) : SCHEDULE_CHECK_MAX_MS;
}

void start_schedule_watch(QObject* context) {
    g_context = context;
    g_tracker.reset();
    g_start_when_settings_closed = false;
    if (state().mode_from_schedule.load()) {
        if (const auto span = schedule_span_now()) g_tracker.adopt(*span);
    }
    restart_readings();
}

void on_schedule_setting_applied() {
    const auto schedule = configured_schedule();
    if (same(schedule, g_applied)) return;
    g_tracker.reset();
    const auto span = schedule ? span_at(*schedule, minute_now()) : std::nullopt;
    if (!span) {
        end_schedule_mode(SCHEDULE_ENABLED.load() ? SCHEDULE_CHANGED_MESSAGE : SCHEDULE_OFF_MESSAGE);
    } else if (state().mode_from_schedule.load()) {
        g_tracker.adopt(*span);  // new hours that still hold now: the mode stays, unsaid
    }
    restart_readings();
}

void reset_schedule_watch() {
    g_tracker.reset();
    g_start_when_settings_closed = false;
    g_applied.reset();
    g_context = nullptr;
    ++g_generation;
}

}  // namespace kw
