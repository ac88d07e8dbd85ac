#pragma once

#include "settings_ui/settings_tab.h"

namespace kw {

// 基本設定: the face cascades' three sliders.
class BasicTab : public SettingsTab {
public:
    BasicTab();
};

}  // namespace kw
