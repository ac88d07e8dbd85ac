#pragma once
// Ending the settings window from outside it, for what turns a mode on while
// the window holds the camera (the screen lock): the window goes, so that the
// monitoring loop gets the camera back.

#include <functional>

namespace kw {

// Closes the open settings window as its close button does (キャンセル): any
// box it has open first, then the window, whose settings go back to the copy
// taken at its opening, nothing saved. The window is gone once the event loop
// has run on; the closed observer hears it then. False when no window is open.
// UI thread.
bool cancel_settings_window();

// Called on the UI thread each time the settings window has closed, after
// is_settings_window_open was cleared (the monitoring loop goes on from then).
// Empty: nothing is called.
void install_settings_closed_observer(std::function<void()> observer);

// Run by the settings window itself once it has closed.
void notify_settings_window_closed();

}  // namespace kw
