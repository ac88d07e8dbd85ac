#include "core/runtime_state.h"

namespace kw {

void CommandQueue::put(std::string command) {
    std::function<void()> on_put;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(command));
        on_put = on_put_;
    }
    if (on_put) on_put();
}

void CommandQueue::set_on_put(std::function<void()> on_put) {
    std::lock_guard lock(mutex_);
    on_put_ = std::move(on_put);
}

std::optional<std::string> CommandQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::string front = std::move(items_.front());
    items_.pop_front();
    return front;
}

bool CommandQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

void CommandQueue::clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Absence: return "absence";
        case Mode::Change: return "change";
        case Mode::None: break;
    }
    return "";
}

// Never destroyed: any thread may report a change while exit() runs.
namespace {
std::mutex& g_status_mutex = *new std::mutex;
std::function<void()>& g_status_listener = *new std::function<void()>;
}  // namespace

void notify_status_changed() {
    std::function<void()> listener;
    {
        std::lock_guard lock(g_status_mutex);
        listener = g_status_listener;
    }
    if (listener) listener();
}

void set_status_listener(std::function<void()> listener) {
    std::lock_guard lock(g_status_mutex);
    g_status_listener = std::move(listener);
}

RuntimeState& state() {
    // Never destroyed: the threads read it up to the process's last moment,
    // also while exit() runs the static destructors.
    static RuntimeState& instance = *new RuntimeState;
    return instance;
}

void reset_state() {
    RuntimeState& s = state();
    s.monitoring_active = false;
    s.selected_mode = Mode::None;
    s.mode_from_lock = false;
    s.mode_from_schedule = false;
    s.current_person_count_global = 0;
    s.is_settings_window_open = false;
    s.recording_end_time = 0.0;
    s.is_recording = false;
    s.webhook_refused = false;
    s.camera_lost = false;
    s.command_queue.clear();
}

}  // namespace kw
