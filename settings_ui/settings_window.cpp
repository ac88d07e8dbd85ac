#include "settings_ui/settings_window.h"

namespace kw {
void open_settings_window(QWidget*) {}
}  // namespace kw
