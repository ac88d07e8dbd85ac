#pragma once

#include "settings_ui/settings_tab.h"

#include <array>

class QCheckBox;
class QLabel;
class QSpinBox;
class QTimeEdit;

namespace kw {

// タイミングと通知: the confirmation time, cooldown and detection interval
// sliders, the screen lock's check box and grace time, and the weekly
// schedule (a check box, the seven days, the start and end times, and a line
// saying when watching next starts or ends).
class TimingTab : public SettingsTab {
public:
    TimingTab();
    QString validation_problem() const override;
    void apply() override;

private:
    void add_lock_controls();
    void add_schedule_controls();
    void refresh_schedule_line();

    QCheckBox* lock_check_ = nullptr;
    QSpinBox* lock_grace_spin_ = nullptr;
    QCheckBox* schedule_check_ = nullptr;
    std::array<QCheckBox*, 7> day_checks_{};
    QTimeEdit* start_edit_ = nullptr;
    QTimeEdit* end_edit_ = nullptr;
    QLabel* schedule_line_ = nullptr;
};

}  // namespace kw
