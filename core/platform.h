#pragma once
// The seams between the program's logic and the outside world: time, message
// boxes and prompts, the tray icon. The program installs the real ones at
// start-up; tests install fakes.

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace kw {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, seconds since the Unix epoch, fractional: for what a
    // person reads (log lines, report times, file names), never for a
    // duration, since the user may set the wall clock back or forward.
    virtual double now() = 0;
    // Seconds on a clock that only moves forward at a steady pace, from an
    // arbitrary start: for every duration and deadline.
    virtual double monotonic();
    // Blocks the calling thread for `seconds` (virtual time in fakes).
    virtual void sleep(double seconds) = 0;
    // Local calendar time of `epoch_seconds`.
    virtual std::tm local_time(double epoch_seconds);
    // Blocks the calling thread until `ready()` holds, with no timer: the
    // thread sleeps until wake_waiting_threads() is called. Fakes return at
    // once (virtual time does not move).
    virtual void wait_until(const std::function<bool()>& ready);
    // Blocks the calling thread for at most `seconds` of monotonic time, or
    // until `ready()` holds; `ready` is tested at the start and again at every
    // wake_waiting_threads(), so a thread's wait is cut short by whatever
    // changes what it tests (the program's end). True when `ready()` held.
    // Fakes move virtual time by `seconds` unless `ready()` already holds.
    virtual bool wait_for(double seconds, const std::function<bool()>& ready);
};

// Wakes every thread blocked in Clock::wait_until or Clock::wait_for to test
// its condition again.
// Call it after changing what such a condition reads.
void wake_waiting_threads();

class SystemClock : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
};

// Modal boxes and prompts, run on the UI thread.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    // An integer between `min_value` and `max_value`; nullopt when cancelled.
    virtual std::optional<int> ask_integer(const std::string& title, const std::string& prompt,
                                           int initial, int min_value, int max_value) = 0;
};

// The tray icon as the threads see it; every call is safe from any thread.
class Tray {
public:
    virtual ~Tray() = default;
    // true: the on image (a mode is chosen); false: the off image.
    virtual void set_image(bool on) = 0;
    virtual void refresh_menu() = 0;
    virtual bool is_visible() = 0;
    virtual void stop() = 0;
    // A desktop notice: a balloon on Windows, a notification on the Linux
    // desktops that show them. Nothing happens once the icon is stopped.
    virtual void show_message(const std::string& title, const std::string& text) = 0;
};

// A tray that does nothing: used until the real icon exists, and by tests that
// do not look at it.
class NullTray : public Tray {
public:
    void set_image(bool) override {}
    void refresh_menu() override {}
    bool is_visible() override { return false; }
    void stop() override {}
    void show_message(const std::string&, const std::string&) override {}
};

// The installed seams. Pointers are never null: each starts at a real or
// harmless default (system clock, null tray; dialogs print their texts).
Clock& clock();
Dialogs& dialogs();
Tray& tray();
void install_clock(Clock* clock);      // nullptr restores the system clock
void install_dialogs(Dialogs* dialogs);  // nullptr restores the printing default
void install_tray(Tray* tray);          // nullptr restores the null tray

// Puts the calling thread below normal priority, so that its work takes only
// what the user's own programs leave (Linux: nice 10 for this thread alone;
// Windows: THREAD_PRIORITY_BELOW_NORMAL). On Linux, threads it starts later
// inherit the lower priority. Best effort: a refusal is ignored.
void lower_current_thread_priority();

// The broken-down local time of `t` in the system's time zone, whatever clock
// is installed.
std::tm system_local_time(std::time_t t);

// Local time of `epoch_seconds` formatted with strftime's `format`, through
// the installed clock.
std::string format_local_time(double epoch_seconds, const char* format);

}  // namespace kw
