// The weekly schedule: parsing, spans across midnight, and the tracker that
// turns readings of a wall clock (stepped back and forward) into starts and
// ends, each once.
#include "core/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw {
namespace {

// Civil minute of a local date and time; 2027-01-04 is a Monday.
long long at(int year, int month, int day, int hour, int minute) {
    // The fields not set here stay zero, the weekday included. struct tm counts years from 1900
    // and months from 0, so January 2027 goes in as tm_year 127 and tm_mon 0.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return civil_minute(tm);
}

// The three optionals are dereferenced unchecked, so days must be 1 to 7 and times valid HH:MM;
// input the parsers refuse would be undefined behaviour here, not a test failure.
WeeklySchedule schedule(std::vector<int> days, const char* start, const char* end) {
    return {*day_bits(days), *parse_clock_time(start), *parse_clock_time(end)};
}

TEST(Schedule, ClockTimesAndDays) {
    struct Case {
        const char* text;
        std::optional<int> minutes;
    };
    // Minutes count from midnight: 09:30 is 9 x 60 + 30 = 570. The refused rows pin a strict form:
    // two digits on each side of a colon, nothing after them, hours up to 23 and minutes up to 59.
    const std::vector<Case> cases = {{"00:00", 0},
                                     {"09:30", 570},
                                     {"23:59", 1439},
                                     {"24:00", std::nullopt},
                                     {"12:60", std::nullopt},
                                     {"9:30", std::nullopt},
                                     {"09.30", std::nullopt},
                                     {"", std::nullopt},
                                     {"09:30 ", std::nullopt},
                                     {"-1:00", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(parse_clock_time(c.text), c.minutes) << c.text;
    EXPECT_EQ(clock_time_text(570), "09:30");
    // Day 1 is the lowest bit: days 1, 5 and 7 give 1 + 16 + 64 = 81, and the repeated 5 sets its
    // bit once. day_numbers below turns the same mask back into an ascending list.
    EXPECT_EQ(day_bits({1, 5, 5, 7}), 0b1010001);
    EXPECT_EQ(day_bits({0}), std::nullopt);
    EXPECT_EQ(day_bits({8}), std::nullopt);
    EXPECT_EQ(day_numbers(0b1010001), (std::vector<int>{1, 5, 7}));
    EXPECT_EQ(iso_weekday_of_day(at(2027, 1, 4, 0, 0) / MINUTES_PER_DAY), 1);
    EXPECT_EQ(iso_weekday_of_day(at(2027, 1, 10, 0, 0) / MINUTES_PER_DAY), 7);
    // A Wednesday before 1970. Midnight is a whole number of days, so the integer division is
    // exact and its rounding toward zero cannot shift a negative count to the wrong day.
    EXPECT_EQ(iso_weekday_of_day(at(1969, 12, 31, 0, 0) / MINUTES_PER_DAY - 0), 3);
}

// Inside the hours or not: a day range, a night across midnight (owned by the
// day it begins on), a day not chosen, the end itself outside.
TEST(Schedule, InsideTheHours) {
    const WeeklySchedule workdays = schedule({1, 2, 3, 4, 5}, "09:00", "18:00");
    const WeeklySchedule nights = schedule({1, 2, 3, 4, 5}, "22:00", "06:00");
    // Start and end are both 600 minutes, 10:00, on all seven days. Such a span is empty rather
    // than a full day long, so even Monday 10:00 is outside.
    const WeeklySchedule equal = {*day_bits({1, 2, 3, 4, 5, 6, 7}), 600, 600};
    struct Case {
        const char* name;
        const WeeklySchedule& s;
        long long minute;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"Monday 08:59", workdays, at(2027, 1, 4, 8, 59), false},
        {"Monday 09:00", workdays, at(2027, 1, 4, 9, 0), true},
        {"Monday 17:59", workdays, at(2027, 1, 4, 17, 59), true},
        {"Monday 18:00", workdays, at(2027, 1, 4, 18, 0), false},
        {"Saturday 10:00", workdays, at(2027, 1, 9, 10, 0), false},
        {"Monday 23:00", nights, at(2027, 1, 4, 23, 0), true},
        {"Tuesday 05:59, Monday's night", nights, at(2027, 1, 5, 5, 59), true},
        {"Tuesday 06:00", nights, at(2027, 1, 5, 6, 0), false},
        {"Monday 03:00, Sunday's night not chosen", nights, at(2027, 1, 4, 3, 0), false},
        {"Saturday 03:00, Friday's night", nights, at(2027, 1, 9, 3, 0), true},
        {"Saturday 23:00 not chosen", nights, at(2027, 1, 9, 23, 0), false},
        {"equal times: never", equal, at(2027, 1, 4, 10, 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(span_at(c.s, c.minute).has_value(), c.inside) << c.name;
    // The search starts at the excluded end of Friday's span and must cross Saturday and Sunday,
    // which are not chosen, to reach Monday the 11th.
    const auto next = next_span_after(workdays, at(2027, 1, 8, 18, 0));  // Friday evening
    ASSERT_TRUE(next);
    EXPECT_EQ(next->start, at(2027, 1, 11, 9, 0));
    // With no day chosen the search has to end with nullopt instead of looking on for ever.
    EXPECT_EQ(next_span_after(WeeklySchedule{0, 540, 1080}, 0), std::nullopt);
}

// Sequences of readings of the wall clock against what the tracker fires.
TEST(Schedule, TheTrackerFiresEachStartAndEndOnce) {
    const WeeklySchedule workdays = schedule({1, 2, 3, 4, 5}, "09:00", "18:00");
    const WeeklySchedule nights = schedule({1, 2, 3, 4, 5}, "22:00", "06:00");
    struct Reading {
        long long minute;
        bool start, end;
        // Spans that passed entirely between two readings; rows that leave it out expect 0.
        int skipped = 0;
    };
    struct Case {
        const char* name;
        const WeeklySchedule& s;
        std::vector<Reading> readings;
    };
    // Stepping back from 09:01 to 08:50 fires no end, and 09:00 then fires no second start, yet
    // 18:00 still ends the span. A jump from 08:50 to 18:10 fires neither event and counts one
    // skipped span, while a jump from Monday 10:00 to Tuesday 10:00 fires Monday's end and
    // Tuesday's start in one step.
    const std::vector<Case> cases = {
        {"a working day",
         workdays,
         {{at(2027, 1, 4, 8, 0), false, false},
          {at(2027, 1, 4, 9, 0), true, false},
          {at(2027, 1, 4, 12, 0), false, false},
          {at(2027, 1, 4, 18, 0), false, true},
          {at(2027, 1, 5, 9, 0), true, false}}},
        {"started inside the hours",
         workdays,
         {{at(2027, 1, 4, 10, 30), true, false}, {at(2027, 1, 4, 18, 0), false, true}}},
        {"a night across midnight",
         nights,
         {{at(2027, 1, 4, 21, 59), false, false},
          {at(2027, 1, 4, 22, 0), true, false},
          {at(2027, 1, 5, 0, 1), false, false},
          {at(2027, 1, 5, 6, 0), false, true}}},
        {"today not chosen",
         workdays,
         {{at(2027, 1, 9, 8, 0), false, false},
          {at(2027, 1, 9, 9, 0), false, false},
          {at(2027, 1, 9, 18, 0), false, false}}},
        {"stepped back before the start and forward again",
         workdays,
         {{at(2027, 1, 4, 9, 1), true, false},
          {at(2027, 1, 4, 8, 50), false, false},
          {at(2027, 1, 4, 9, 0), false, false},
          {at(2027, 1, 4, 18, 0), false, true}}},
        {"stepped back across the end",
         workdays,
         {{at(2027, 1, 4, 9, 0), true, false},
          {at(2027, 1, 4, 18, 1), false, true},
          {at(2027, 1, 4, 17, 55), false, false},
          {at(2027, 1, 4, 18, 0), false, false}}},
        {"stepped forward across the end",
         workdays,
         {{at(2027, 1, 4, 17, 50), true, false}, {at(2027, 1, 4, 19, 10), false, true}}},
        {"stepped forward over a whole span",
         workdays,
         {{at(2027, 1, 4, 8, 50), false, false}, {at(2027, 1, 4, 18, 10), false, false, 1}}},
        {"stepped from one span into the next",
         workdays,
         {{at(2027, 1, 4, 10, 0), true, false}, {at(2027, 1, 5, 10, 0), true, true}}},
    };
    for (const Case& c : cases) {
        // A new tracker for each case, because it carries state from one reading to the next.
        ScheduleTracker tracker;
        for (size_t i = 0; i < c.readings.size(); ++i) {
            const Reading& r = c.readings[i];
            const ScheduleStep step = tracker.step(c.s, r.minute);
            EXPECT_EQ(step.start, r.start) << c.name << ", reading " << i;
            EXPECT_EQ(step.end, r.end) << c.name << ", reading " << i;
            EXPECT_EQ(step.skipped, r.skipped) << c.name << ", reading " << i;
        }
    }
}

}  // namespace
}  // namespace kw
