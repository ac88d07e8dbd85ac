#pragma once

namespace kw {

// The tray's "toggle_recording" command (UI thread): stops a running recording
// or asks for a new one.
void toggle_recording();

// Asks for the duration (1 to 60 minutes) and starts the recording. UI thread.
void prompt_for_recording();

}  // namespace kw
