#pragma once

class QWidget;

namespace kw {

// The tray's "open_settings" command (UI thread). Returns at once when the
// window is already open, otherwise after it has closed. `root` parents it.
void open_settings_window(QWidget* root);

}  // namespace kw
