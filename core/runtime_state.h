#pragma once
// Run-time state shared by the UI thread (tray, boxes, settings window) and
// the monitoring thread.
// Every item is read and written whole: flags and numbers are atomics, texts
// are replaced whole under a lock held for one access only.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kw {

// A text value shared between threads, always replaced whole. Its text is
// never freed: the settings are static objects that threads may still read
// while exit() runs the static destructors.
class SharedString {
public:
    SharedString() = default;
    explicit SharedString(std::string value) : value_(*new std::string(std::move(value))) {}
    SharedString(const SharedString&) = delete;
    SharedString& operator=(const SharedString&) = delete;
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::string& value_ = *new std::string;
};

// Unbounded first-in-first-out queue of command names, safe from any thread.
class CommandQueue {
public:
    void put(std::string command);
    // Takes the oldest name without waiting; empty when there is none.
    std::optional<std::string> try_take();
    bool empty() const;
    void clear();
    // Called after every put, on the posting thread (empty: nothing is called).
    void set_on_put(std::function<void()> on_put);

private:
    mutable std::mutex mutex_;
    std::deque<std::string> items_;
    std::function<void()> on_put_;
};

// The monitoring mode: none (stopped), "absence" or "change".
enum class Mode { None, Absence, Change };

// "absence", "change", or an empty text for no mode.
const char* mode_name(Mode mode);

struct RuntimeState {
    std::atomic<bool> monitoring_active{false};
    std::atomic<Mode> selected_mode{Mode::None};
    // True while the mode on is the one the screen lock turned on (absence
    // mode, armed by the lock); false for a mode the user chose. Stored before
    // selected_mode.
    std::atomic<bool> mode_from_lock{false};
    // True while the weekly schedule wants the absence mode that is on (with
    // or without the lock); false for a mode the user chose. Stored before
    // selected_mode.
    std::atomic<bool> mode_from_schedule{false};
    std::atomic<int> current_person_count_global{0};
    std::atomic<bool> is_settings_window_open{false};
    // Monotonic seconds (Clock::monotonic). Stored before is_recording is set
    // (release), read after it is seen (acquire).
    std::atomic<double> recording_end_time{0.0};
    std::atomic<bool> is_recording{false};
    // True while Discord refuses the configured webhook for good (it was
    // deleted, its token is refused, it belongs to a forum channel); set and
    // cleared by the delivery side.
    std::atomic<bool> webhook_refused{false};
    // True while the camera of a running mode gives no frames.
    std::atomic<bool> camera_lost{false};
    CommandQueue command_queue;
};

// Called by any thread after it changed something the tray's tooltip shows
// (the mode and who wants it, the recording, the camera, the webhook); runs the
// installed listener on that thread (empty: nothing).
void notify_status_changed();
// The tray installs a listener that queues a refresh onto the UI thread.
void set_status_listener(std::function<void()> listener);

// The one run-time state of the process.
RuntimeState& state();

// Puts every item back to its start value (start-up, and between tests).
void reset_state();

}  // namespace kw
