#pragma once

#include "settings_ui/settings_tab.h"

class QCheckBox;
class QSpinBox;

namespace kw {

// タイミングと通知: the confirmation time, cooldown and detection interval
// sliders, and the screen lock's check box and grace time.
class TimingTab : public SettingsTab {
public:
    TimingTab();
    void apply() override;

private:
    void add_lock_controls();

    QCheckBox* lock_check_ = nullptr;
    QSpinBox* lock_grace_spin_ = nullptr;
};

}  // namespace kw
