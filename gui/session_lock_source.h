#pragma once
// The session lock source of this platform, on Qt: logind's LockedHint over
// the system D-Bus and the screensaver services on the session bus on Linux,
// the session notifications of a hidden window on Windows. A source that cannot see the lock says why (available() false) and
// the program runs without it.

#include "core/session_lock.h"

#include <memory>

namespace kw {

// Made on the UI thread once the application object exists; its callbacks run
// there. Destroying it stops the notifications. On Linux: locked while
// logind's LockedHint or any desktop's screensaver service on the session bus
// (org.freedesktop, org.gnome, org.xfce, org.mate, org.cinnamon .ScreenSaver)
// says so; each works without the other.
std::unique_ptr<SessionLockSource> make_session_lock_source();

#if defined(__linux__)
// logind's LockedHint alone (the system bus, DBUS_SYSTEM_BUS_ADDRESS when set).
std::unique_ptr<SessionLockSource> make_logind_session_lock();
#endif

// The title (and object name) of the Windows source's hidden window, which
// receives WM_WTSSESSION_CHANGE: a test program finds it by this title.
inline constexpr const char* SESSION_LOCK_WINDOW_TITLE = "KestrelwatchSessionLock";

}  // namespace kw
