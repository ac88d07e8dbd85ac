#include "monitor/count_confirmation.h"

#include "core/log.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kw {
namespace {

void print_baseline(int count) { print("基準人数を " + std::to_string(count) + " 人に設定しました。"); }

// The reports' rule for a confirmed change from `stable` to `candidate`.
void report_change(CountConfirmation& c, int stable, int candidate, const cv::Mat& frame, double now) {
    const Mode mode = state().selected_mode.load();
    if (mode == Mode::Absence && stable == 0 && candidate > 0) {
        const std::string message = "人物を検知(" + std::to_string(candidate) + "人)";
        if (state().mode_from_lock.load()) {
            // Likely the user coming back: held until an unlock can
            // withdraw it. The cooldown counts from here all the same.
            const int grace = LOCK_GRACE_SEC.load();
            print("到着を検知しました。画面ロックが" + std::to_string(grace) + "秒以内に解除されなければ通知します。");
            queue_held_notification("不在監視", message, frame, grace);
        } else {
            queue_notification("不在監視", message, frame);
        }
        c.last_notification_time = now;
    } else if (mode == Mode::Change && (stable > 1 || candidate > 1)) {
        queue_notification("人数変化監視", std::to_string(stable) + "人→" + std::to_string(candidate) + "人", frame);
        c.last_notification_time = now;
    }
}

// Smoothing and confirmation, with the history full.
void smooth_and_confirm(CountConfirmation& c, const cv::Mat& frame, double now) {
    const int current = lower_median(c.detection_history);
    state().current_person_count_global = current;

    if (c.stable_person_count == -1 && c.waiting_for_empty_room) {
        // The first count to hold becomes the stable count, without a report.
        if (current != c.potential_person_count) {
            c.potential_person_count = current;
            c.potential_count_first_seen_time = now;
        } else if (now - c.potential_count_first_seen_time > CONFIRMATION_TIME_SEC.load()) {
            c.stable_person_count = current;
            if (current == 0) c.waiting_for_empty_room = false;
            print_baseline(current);
        }
        return;
    }
    if (c.stable_person_count == -1) {
        c.stable_person_count = current;
        c.potential_person_count = current;
        print_baseline(current);
        return;
    }
    if (current != c.potential_person_count) {
        c.potential_person_count = current;
        c.potential_count_first_seen_time = now;
        return;
    }
    const int stable = c.stable_person_count;
    const int candidate = c.potential_person_count;
    if (!(now - c.potential_count_first_seen_time > CONFIRMATION_TIME_SEC.load()) || candidate == stable) return;

    // A change inside the cooldown is dropped, never reported later.
    if (now - c.last_notification_time > static_cast<double>(NOTIFICATION_COOLDOWN_SEC.load())) {
        report_change(c, stable, candidate, frame, now);
    }
    print("人数変化を確定: " + std::to_string(stable) + "人 -> " + std::to_string(candidate) + "人");
    c.stable_person_count = candidate;
    if (candidate == 0) c.waiting_for_empty_room = false;
}

}  // namespace

void restart_confirmation(CountConfirmation& c, Mode mode, bool from_lock, bool from_schedule) {
    c.detection_history.clear();
    c.stable_person_count = -1;
    c.potential_person_count = -1;
    state().current_person_count_global = 0;
    c.waiting_for_empty_room = mode == Mode::Absence && (from_lock || from_schedule);
    if (mode == Mode::Absence && !c.waiting_for_empty_room) c.stable_person_count = 0;
    if (c.waiting_for_empty_room) {
        print(std::string(from_lock ? "画面ロック中" : "スケジュール") +
              "の不在監視: 部屋が無人になったことを確かめてから通知します。");
    }
}

void forget_history(CountConfirmation& c) {
    c.detection_history.clear();
    state().current_person_count_global = 0;
}

void add_count(CountConfirmation& c, int raw, const cv::Mat& frame, double now) {
    c.detection_history.push_back(raw);
    while (c.detection_history.size() > static_cast<size_t>(DETECTION_HISTORY_SIZE)) {
        c.detection_history.pop_front();
    }
    if (c.detection_history.size() == static_cast<size_t>(DETECTION_HISTORY_SIZE)) smooth_and_confirm(c, frame, now);
}

int lower_median(const std::deque<int>& samples) {
    std::vector<int> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[(sorted.size() - 1) / 2];
}

}  // namespace kw
