// Windows' session notifications folded into away-or-not: the lock, and the
// console's or a remote session's disconnect until its matching connect.
#include "core/session_lock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kw {
namespace {

TEST(SessionLock, WindowsSessionEventsAgainstAway) {
    struct Case {
        const char* name;
        std::vector<int> events;
        bool away;
    };
    const int LOCK = WTS_EVENT_SESSION_LOCK, UNLOCK = WTS_EVENT_SESSION_UNLOCK;
    const int CONSOLE_OFF = WTS_EVENT_CONSOLE_DISCONNECT, CONSOLE_ON = WTS_EVENT_CONSOLE_CONNECT;
    const int REMOTE_OFF = WTS_EVENT_REMOTE_DISCONNECT, REMOTE_ON = WTS_EVENT_REMOTE_CONNECT;
    // A lock and a disconnect are remembered apart: after LOCK, CONSOLE_OFF, CONSOLE_ON the
    // connect clears just the disconnect, so the session is still away. The unlock clears the lock
    // and both kinds of disconnect. The numbers 5, 6, 9 and 10 are none of the six events named
    // above and must leave the state as it is.
    const std::vector<Case> cases = {
        {"locked", {LOCK}, true},
        {"unlocked", {LOCK, UNLOCK}, false},
        {"console disconnected", {CONSOLE_OFF}, true},
        {"... and connected again", {CONSOLE_OFF, CONSOLE_ON}, false},
        {"remote session disconnected", {REMOTE_OFF}, true},
        {"... and connected again", {REMOTE_OFF, REMOTE_ON}, false},
        {"a connect that does not match", {REMOTE_OFF, CONSOLE_ON}, true},
        {"the unlock ends a disconnect", {CONSOLE_OFF, REMOTE_OFF, UNLOCK}, false},
        {"locked, then disconnected and connected: still locked", {LOCK, CONSOLE_OFF, CONSOLE_ON}, true},
        {"other notifications change nothing", {LOCK, 5, 6, 9, 10}, true},
    };
    for (const Case& c : cases) {
        WindowsSessionState state;
        // The new state is returned, so it has to be assigned back for the next event to build on
        // it.
        for (const int event : c.events) state = after_session_event(state, event);
        EXPECT_EQ(state.away(), c.away) << c.name;
    }
}

}  // namespace
}  // namespace kw
