#include "settings_ui/timing_tab.h"

#include "core/session_lock.h"
#include "config/settings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kw {
namespace {

const SliderSpec TIMING_SLIDERS[] = {
    {"confirmationTime", "人数変化の確定時間 (秒)", "短いほど敏感 / 長いほど誤検出に強い", 1.0, 10.0, 10, 1,
     "現在値: ", " 秒", false},
    {"notificationCooldown", "通知クールダウン (秒)", "一度通知後、次の通知を抑制する時間 (0で無効)", 0, 1800, 1, -1,
     "現在値: ", " 秒", false},
    {"detectionInterval", "検出間隔 (秒)", "短いほど高頻度 / 長いほどPC負荷が低い", 0.2, 3.0, 10, 1, "現在値: ",
     " 秒", true},
};

}  // namespace

TimingTab::TimingTab() : SettingsTab("tabTiming") {
    for (const SliderSpec& group : TIMING_SLIDERS) add_slider_group(layout(), group);
    add_lock_controls();
    layout()->addStretch(1);
}

void TimingTab::apply() {
    ARM_ON_SCREEN_LOCK = lock_check_->isChecked();
    LOCK_GRACE_SEC = lock_grace_spin_->value();
}

// The screen lock's two settings: the check box (disabled, with the reason,
// where the lock cannot be seen) and the grace time.
void TimingTab::add_lock_controls() {
    QVBoxLayout* layout = this->layout();
    add_separator(layout, "lockSeparator", 10, 5);

    lock_check_ = new QCheckBox(QStringLiteral("画面ロック中は不在監視を行う"));
    lock_check_->setObjectName("armOnScreenLockCheck");
    lock_check_->setChecked(ARM_ON_SCREEN_LOCK.load());
    stack(layout, lock_check_, 0, 0, Qt::AlignLeft);
    add_hint(layout,
             QStringLiteral("画面ロックで不在監視を開始し、ロック解除で停止します (手動で選んだ監視はそのまま)"),
             "armOnScreenLockHint");
    SessionLockSource& source = session_lock();
    if (!source.available()) {
        lock_check_->setEnabled(false);
        add_hint(layout, qs(source.unavailable_reason()), "lockUnavailableLabel");
    }

    QHBoxLayout* row_layout = nullptr;
    QWidget* row = new_row("lockGraceRow", &row_layout);
    auto* label = new QLabel(QStringLiteral("ロック中の到着通知の猶予 (秒)"));
    label->setObjectName("lockGraceTitle");
    lock_grace_spin_ = new QSpinBox;
    lock_grace_spin_->setObjectName("lockGraceSpin");
    lock_grace_spin_->setRange(0, LOCK_GRACE_MAX_SEC);
    lock_grace_spin_->setSuffix(QStringLiteral(" 秒"));
    lock_grace_spin_->setValue(LOCK_GRACE_SEC.load());
    lock_grace_spin_->setEnabled(source.available());
    row_layout->addWidget(label);
    row_layout->addWidget(lock_grace_spin_);
    row_layout->addStretch(1);
    stack(layout, row, 0, 0);
    add_hint(layout, QStringLiteral("この時間内にロックが解除されたら、本人が席に戻ったものとして通知しません"),
             "lockGraceHint");
}

}  // namespace kw
