#pragma once

#include <functional>
#include <string>

class QWidget;

namespace kw {

// The tray's "open_settings" command (UI thread). Returns at once when the
// window is already open, otherwise after it has closed. `root` parents it.
//
// The window is a window-modal dialog named "settingsWindow"; every control
// carries an objectName (see settings_window.cpp and the tabs,
// settings_ui/*_tab.cpp) so tests can find it.
void open_settings_window(QWidget* root);

// Called on the UI thread after the window's settings were applied and saved
// (the program checks the screen lock's setting). Empty: nothing is called.
void install_settings_applied_observer(std::function<void()> observer);

// `value` to the nearest multiple of 10^-decimals. An exact tie on the stored
// binary value goes to the even last digit (0.25 -> 0.2); 2.675, stored just
// below the half, goes down (2.67).
double round_to_decimals(double value, int decimals);

// `value` with exactly `decimals` decimals, rounded as round_to_decimals.
std::string format_fixed(double value, int decimals);

// The camera index in a camera list text: the second piece of the text split
// at single spaces ("カメラ 2" -> 2). Throws std::invalid_argument when there
// is no such piece or it is not a whole number.
int parse_camera_index(const std::string& camera_text);

}  // namespace kw
