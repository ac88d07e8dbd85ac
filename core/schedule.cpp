#include "core/schedule.h"

#include "core/platform.h"

#include <cstdio>

namespace kw {
namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long days_from_civil(long long year, unsigned month, unsigned day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long floor_div(long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool begins_on(const WeeklySchedule& schedule, long long day) {
    return (schedule.days >> (iso_weekday_of_day(day) - 1)) & 1;
}

std::optional<ScheduleSpan> span_of_day(const WeeklySchedule& schedule, long long day) {
    if (schedule.start_minute == schedule.end_minute || !begins_on(schedule, day)) return std::nullopt;
    ScheduleSpan span;
    span.day = day;
    span.start = day * MINUTES_PER_DAY + schedule.start_minute;
    span.end = day * MINUTES_PER_DAY + schedule.end_minute;
    if (schedule.end_minute < schedule.start_minute) span.end += MINUTES_PER_DAY;
    return span;
}

// "今日 09:00", "明日 09:00", or "1月11日(月) 09:00" for civil minute
// `boundary`, seen from `minute` (the minute now).
std::string when_text(long long boundary, long long minute) {
    static const char* const days[] = {"月", "火", "水", "木", "金", "土", "日"};
    const std::tm tm = clock().local_time(clock().now() + static_cast<double>(boundary - minute) * 60.0);
    const long long today = floor_div(minute, MINUTES_PER_DAY);
    const long long day = floor_div(boundary, MINUTES_PER_DAY);
    const std::string time = clock_time_text(static_cast<int>(boundary - day * MINUTES_PER_DAY));
    if (day == today) return "今日 " + time;
    if (day == today + 1) return "明日 " + time;
    return std::to_string(tm.tm_mon + 1) + "月" + std::to_string(tm.tm_mday) + "日(" +
           days[iso_weekday_of_day(day) - 1] + ") " + time;
}

}  // namespace

std::string schedule_status_text(bool enabled, const WeeklySchedule& schedule) {
    if (!enabled) return "";
    if (schedule.start_minute == schedule.end_minute) return "開始と終了に同じ時刻は指定できません。";
    if (schedule.days == 0) return "曜日が選ばれていないため、スケジュールによる監視は行われません。";
    const long long minute = civil_minute(clock().local_time(clock().now()));
    if (const auto span = span_at(schedule, minute)) {
        return "スケジュールの時間内です。" + when_text(span->end, minute) + "に終了します。";
    }
    const auto next = next_span_after(schedule, minute);
    return next ? "次の開始: " + when_text(next->start, minute) : std::string();
}

std::optional<int> parse_clock_time(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (const size_t i : {0u, 1u, 3u, 4u}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    return hours * 60 + minutes;
}

std::string clock_time_text(int minutes) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", (minutes / 60) % 24, minutes % 60);
    return text;
}

std::optional<int> day_bits(const std::vector<int>& days) {
    int bits = 0;
    for (const int d : days) {
        if (d < 1 || d > 7) return std::nullopt;
        bits |= 1 << (d - 1);
    }
    return bits;
}

std::vector<int> day_numbers(int bits) {
    std::vector<int> out;
    for (int d = 1; d <= 7; ++d) {
        if ((bits >> (d - 1)) & 1) out.push_back(d);
    }
    return out;
}

long long civil_minute(const std::tm& local) {
    const long long day = days_from_civil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                          static_cast<unsigned>(local.tm_mday));
    return day * MINUTES_PER_DAY + local.tm_hour * 60 + local.tm_min;
}

int iso_weekday_of_day(long long civil_day) {
    // 1970-01-01 was a Thursday (ISO 4).
    return static_cast<int>(((civil_day + 3) % 7 + 7) % 7) + 1;
}

std::optional<ScheduleSpan> span_at(const WeeklySchedule& schedule, long long minute) {
    const long long day = floor_div(minute, MINUTES_PER_DAY);
    // A span that began the day before may run past midnight into today.
    for (const long long d : {day - 1, day}) {
        const auto span = span_of_day(schedule, d);
        if (span && span->start <= minute && minute < span->end) return span;
    }
    return std::nullopt;
}

std::optional<ScheduleSpan> next_span_after(const WeeklySchedule& schedule, long long minute) {
    const long long day = floor_div(minute, MINUTES_PER_DAY);
    for (long long d = day; d <= day + 14; ++d) {
        const auto span = span_of_day(schedule, d);
        if (span && span->start > minute) return span;
    }
    return std::nullopt;
}

ScheduleStep ScheduleTracker::step(const WeeklySchedule& schedule, long long minute) {
    ScheduleStep out;
    if (active_ && minute >= active_->end) {
        out.end = true;
        active_.reset();
    }
    const std::optional<ScheduleSpan> now_span = span_at(schedule, minute);
    if (last_minute_ && minute > *last_minute_) {
        // Spans wholly between the two readings; a jump of many weeks counts
        // the first few only.
        long long from = *last_minute_;
        for (int guard = 0; guard < 32; ++guard) {
            const auto next = next_span_after(schedule, from);
            if (!next || next->start > minute) break;
            if (next->end <= minute && next->day != last_started_day_) ++out.skipped;
            from = next->start;
        }
    }
    if (now_span && now_span->day != last_started_day_) {
        out.start = true;
        active_ = now_span;
        last_started_day_ = now_span->day;
    }
    last_minute_ = minute;
    return out;
}

void ScheduleTracker::adopt(const ScheduleSpan& span) {
    active_ = span;
    last_started_day_ = span.day;
}

void ScheduleTracker::reset() {
    active_.reset();
    last_started_day_.reset();
    last_minute_.reset();
}

}  // namespace kw
