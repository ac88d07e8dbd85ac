#include "core/session_lock.h"

#include <atomic>

namespace kw {
namespace {
// Never destroyed, like the other default seams.
NoSessionLock& g_no_lock = *new NoSessionLock;
std::atomic<SessionLockSource*> g_source{&g_no_lock};
}  // namespace

SessionLockSource& session_lock() { return *g_source.load(); }

WindowsSessionState after_session_event(WindowsSessionState state, int event) {
    switch (event) {
        case WTS_EVENT_SESSION_LOCK: state.locked = true; break;
        case WTS_EVENT_SESSION_UNLOCK: state = WindowsSessionState{}; break;
        case WTS_EVENT_CONSOLE_DISCONNECT: state.console_disconnected = true; break;
        case WTS_EVENT_CONSOLE_CONNECT: state.console_disconnected = false; break;
        case WTS_EVENT_REMOTE_DISCONNECT: state.remote_disconnected = true; break;
        case WTS_EVENT_REMOTE_CONNECT: state.remote_disconnected = false; break;
        default: break;
    }
    return state;
}

void install_session_lock(SessionLockSource* source) { g_source = source ? source : &g_no_lock; }

}  // namespace kw
