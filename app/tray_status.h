#pragma once
// The tray icon's tooltip: the program's state in words, so that a look at
// the icon tells whether the room is watched, by whose choice, whether a
// recording runs and whether something stands in the way.

#include "core/runtime_state.h"

#include <string>

namespace kw {

// Who turned the mode on.
enum class ModeOwner { User, Lock, Schedule };

struct TrayStatus {
    Mode mode = Mode::None;
    ModeOwner owner = ModeOwner::User;  // meaningful only with a mode on
    bool recording = false;
    // Whole seconds until the recording ends (rounded up; 0 when it is due).
    long long recording_seconds_left = 0;
    bool camera_lost = false;
    bool webhook_refused = false;
};

// The tooltip for `status`: a first line with the mode ("監視アプリ (停止中)"
// when none is on, the title the icon always had), then one line for each
// of the recording, the camera's loss and the webhook's refusal that stands.
std::string tray_tooltip(const TrayStatus& status);

// The status as the run-time state holds it now (the recording's time left on
// the installed clock's monotonic time).
TrayStatus current_tray_status();

}  // namespace kw
