#pragma once

namespace kw {

// The tray's "send_snapshot" command: opens its own capture on CAMERA_INDEX,
// posts one frame as a titled message and reports through boxes. UI thread.
void send_manual_snapshot();

}  // namespace kw
