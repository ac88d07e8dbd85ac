#include "core/platform.h"

#include "core/log.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // MinGW's headers define it already
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kw {

std::tm system_local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::tm Clock::local_time(double epoch_seconds) {
    return system_local_time(static_cast<std::time_t>(std::floor(epoch_seconds)));
}

namespace {
// Never destroyed: a thread may be waiting on them when something calls
// exit(), and destroying a condition variable that a thread waits on blocks
// for ever.
std::mutex& g_wait_mutex = *new std::mutex;
std::condition_variable& g_wait_condition = *new std::condition_variable;
}  // namespace

void Clock::wait_until(const std::function<bool()>& ready) {
    // The condition is tested under the mutex that wake_waiting_threads()
    // takes, so a change made just before a wake is never missed.
    std::unique_lock lock(g_wait_mutex);
    g_wait_condition.wait(lock, ready);
}

bool Clock::wait_for(double seconds, const std::function<bool()>& ready) {
    std::unique_lock lock(g_wait_mutex);
    if (!(seconds > 0)) return ready();
    return g_wait_condition.wait_for(lock, std::chrono::duration<double>(seconds), ready);
}

double Clock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void wake_waiting_threads() {
    { std::lock_guard lock(g_wait_mutex); }
    g_wait_condition.notify_all();
}

double SystemClock::now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace {

// Without a GUI the boxes can only be printed; a prompt is cancelled.
class PrintingDialogs : public Dialogs {
public:
    void show_info(const std::string& title, const std::string& text) override {
        print(title + ": " + text);
    }
    void show_error(const std::string& title, const std::string& text) override {
        print_error(title + ": " + text);
    }
    std::optional<int> ask_integer(const std::string&, const std::string&, int, int, int) override {
        return std::nullopt;
    }
};

// Never destroyed, like everything the program's threads use: they may still
// run while exit() tears down static storage.
SystemClock& g_system_clock = *new SystemClock;
PrintingDialogs& g_printing_dialogs = *new PrintingDialogs;
NullTray& g_null_tray = *new NullTray;
std::atomic<Clock*> g_clock{&g_system_clock};
std::atomic<Dialogs*> g_dialogs{&g_printing_dialogs};
std::atomic<Tray*> g_tray{&g_null_tray};

}  // namespace

Clock& clock() { return *g_clock.load(); }
Dialogs& dialogs() { return *g_dialogs.load(); }
Tray& tray() { return *g_tray.load(); }

void install_clock(Clock* c) { g_clock = c ? c : &g_system_clock; }
void install_dialogs(Dialogs* d) { g_dialogs = d ? d : &g_printing_dialogs; }
void install_tray(Tray* t) { g_tray = t ? t : &g_null_tray; }

void lower_current_thread_priority() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    // On Linux the nice value belongs to the thread (its id), not the process.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

std::string format_local_time(double epoch_seconds, const char* format) {
    const std::tm tm = clock().local_time(epoch_seconds);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace kw
