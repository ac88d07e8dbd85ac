#pragma once
// The user's session lock as the program sees it: a source that says whether
// the session is locked now and calls back when it locks or unlocks. The real
// sources (logind over D-Bus on Linux, the session notifications of a window on
// Windows) sit beside the other Qt seams; tests install a fake.

#include <functional>
#include <string>

namespace kw {

class SessionLockSource {
public:
    virtual ~SessionLockSource() = default;
    // Whether the source can see the session's lock at all.
    virtual bool available() const = 0;
    // Why not, for the settings window (Japanese, one line); "" when available.
    virtual std::string unavailable_reason() const = 0;
    // Whether the session is locked now; false when the source cannot tell.
    virtual bool locked_now() = 0;
    // `on_change(locked)` runs on the UI thread at every lock and unlock the
    // source sees (repeats of the same state are not passed on). Replaces the
    // callback set before; empty: nothing is called.
    virtual void set_on_change(std::function<void(bool locked)> on_change) = 0;
};

// A source that sees nothing: the program runs as if the lock did not exist.
class NoSessionLock : public SessionLockSource {
public:
    explicit NoSessionLock(std::string reason = "この環境では画面ロックを検出できません。")
        : reason_(std::move(reason)) {}
    bool available() const override { return false; }
    std::string unavailable_reason() const override { return reason_; }
    bool locked_now() override { return false; }
    void set_on_change(std::function<void(bool)>) override {}

private:
    std::string reason_;
};

// Windows' session notifications (WM_WTSSESSION_CHANGE's codes) folded into
// away-or-not: the lock, and a disconnected session (console or remote) count
// as away; a disconnect ends with the matching connect, and the unlock ends
// every reason.
inline constexpr int WTS_EVENT_CONSOLE_CONNECT = 1;
inline constexpr int WTS_EVENT_CONSOLE_DISCONNECT = 2;
inline constexpr int WTS_EVENT_REMOTE_CONNECT = 3;
inline constexpr int WTS_EVENT_REMOTE_DISCONNECT = 4;
inline constexpr int WTS_EVENT_SESSION_LOCK = 7;
inline constexpr int WTS_EVENT_SESSION_UNLOCK = 8;
struct WindowsSessionState {
    bool locked = false;
    bool console_disconnected = false;
    bool remote_disconnected = false;
    bool away() const { return locked || console_disconnected || remote_disconnected; }
};
// The state after notification `event`; other codes change nothing.
WindowsSessionState after_session_event(WindowsSessionState state, int event);

// The installed source; never null (a NoSessionLock until one is installed).
SessionLockSource& session_lock();
void install_session_lock(SessionLockSource* source);  // nullptr restores the default

}  // namespace kw
