#pragma once
// The confirmation of person counts: raw counts in, smoothed over a short
// history, a candidate count that must hold for CONFIRMATION_TIME_SEC before
// it becomes the stable count, and the reports' rule with its cooldown. No
// camera and no thread of its own: the monitoring pass feeds it one count per
// detection pass.

#include "core/runtime_state.h"

#include <opencv2/core.hpp>

#include <deque>
#include <limits>

namespace kw {

// The confirmation's state; only the monitoring thread sees it. Times are
// seconds of the monotonic clock; -1 marks a count that is not set.
struct CountConfirmation {
    int stable_person_count = -1;
    int potential_person_count = -1;
    double potential_count_first_seen_time = 0.0;
    std::deque<int> detection_history;  // oldest first, at most DETECTION_HISTORY_SIZE
    // The screen lock's absence mode until the room is confirmed empty: the
    // user is usually still in view when it starts, so its first count becomes
    // the stable count only once it has held for CONFIRMATION_TIME_SEC, the
    // room is counted on every detection pass, moving or not (the user reading,
    // a still room after they left), and an arrival can only follow a
    // confirmed empty room.
    bool waiting_for_empty_room = false;
    double last_notification_time = -std::numeric_limits<double>::infinity();
};

// A new mode: history and counts start over (the last report's time stays, so
// the cooldown spans the change). Absence mode starts from an empty room; the
// screen lock's (`from_lock`) and the schedule's (`from_schedule`) wait until
// the room is seen empty.
void restart_confirmation(CountConfirmation& c, Mode mode, bool from_lock, bool from_schedule = false);

// A detection pass that saw no motion: the history is dropped and nobody is
// shown; the stable and candidate counts stay, so no departure is confirmed
// while the room is still.
void forget_history(CountConfirmation& c);

// One raw count of a detection pass at `now`, taken from `frame` (the
// snapshot of any report it leads to). Once the history is full, its lower
// median is the current count (current_person_count_global): the first one
// sets the stable count, a changed one becomes the candidate, and a candidate
// that has held for more than CONFIRMATION_TIME_SEC is confirmed, reported by
// the mode's rule unless inside NOTIFICATION_COOLDOWN_SEC of the last report
// (such a change is dropped, never reported later).
void add_count(CountConfirmation& c, int raw, const cv::Mat& frame, double now);

// The lower median of the samples (the lower middle one for an even number).
// `samples` is not empty.
int lower_median(const std::deque<int>& samples);

}  // namespace kw
