#include "settings_ui/timing_tab.h"

#include "core/schedule.h"
#include "core/session_lock.h"
#include "config/settings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>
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
    add_schedule_controls();
    layout()->addStretch(1);
}

namespace {

int minutes_of(const QTimeEdit* edit) { return edit->time().hour() * 60 + edit->time().minute(); }

QTime time_of(const std::string& text, const char* fallback) {
    const int minutes = parse_clock_time(text).value_or(*parse_clock_time(fallback));
    return QTime(minutes / 60, minutes % 60);
}

}  // namespace

QString TimingTab::validation_problem() const {
    if (schedule_check_->isChecked() && minutes_of(start_edit_) == minutes_of(end_edit_)) {
        return QStringLiteral("スケジュールの開始と終了に同じ時刻は指定できません。");
    }
    return {};
}

void TimingTab::apply() {
    ARM_ON_SCREEN_LOCK = lock_check_->isChecked();
    LOCK_GRACE_SEC = lock_grace_spin_->value();
    SCHEDULE_ENABLED = schedule_check_->isChecked();
    int days = 0;
    for (size_t d = 0; d < day_checks_.size(); ++d) {
        if (day_checks_[d]->isChecked()) days |= 1 << d;
    }
    SCHEDULE_DAYS = days;
    SCHEDULE_START.set(clock_time_text(minutes_of(start_edit_)));
    SCHEDULE_END.set(clock_time_text(minutes_of(end_edit_)));
}

// The weekly schedule: on or off, the days its hours begin on, from and to
// (an end before the start runs past midnight), and when it next starts or
// ends as the controls stand.
void TimingTab::add_schedule_controls() {
    QVBoxLayout* layout = this->layout();
    const auto refresh = [this] { guarded([this] { refresh_schedule_line(); }); };
    add_separator(layout, "scheduleSeparator", 10, 5);
    schedule_check_ = new QCheckBox(QStringLiteral("スケジュールで不在監視を行う"));
    schedule_check_->setObjectName("scheduleEnabledCheck");
    schedule_check_->setChecked(SCHEDULE_ENABLED.load());
    stack(layout, schedule_check_, 0, 0, Qt::AlignLeft);
    add_hint(layout,
             QStringLiteral("指定した曜日と時間に不在監視を開始し、終了時刻に停止します (手動で選んだ監視はそのまま)"),
             "scheduleHint");

    auto* days_row = new QWidget;
    days_row->setObjectName("scheduleDaysRow");
    auto* days_layout = new QHBoxLayout(days_row);
    days_layout->setContentsMargins(0, 0, 0, 0);
    static const char* const names[] = {"月", "火", "水", "木", "金", "土", "日"};
    for (size_t d = 0; d < day_checks_.size(); ++d) {
        day_checks_[d] = new QCheckBox(QString::fromUtf8(names[d]));
        day_checks_[d]->setObjectName(QStringLiteral("scheduleDay%1").arg(d + 1));
        day_checks_[d]->setChecked((SCHEDULE_DAYS.load() >> d) & 1);
        days_layout->addWidget(day_checks_[d]);
        QObject::connect(day_checks_[d], &QCheckBox::toggled, this, refresh);
    }
    days_layout->addStretch(1);
    stack(layout, days_row, 0, 0);

    auto* times_row = new QWidget;
    times_row->setObjectName("scheduleTimesRow");
    auto* times_layout = new QHBoxLayout(times_row);
    times_layout->setContentsMargins(0, 0, 0, 0);
    start_edit_ = new QTimeEdit(time_of(SCHEDULE_START.get(), "09:00"));
    start_edit_->setObjectName("scheduleStartEdit");
    end_edit_ = new QTimeEdit(time_of(SCHEDULE_END.get(), "18:00"));
    end_edit_->setObjectName("scheduleEndEdit");
    for (QTimeEdit* edit : {start_edit_, end_edit_}) {
        edit->setDisplayFormat(QStringLiteral("HH:mm"));
        QObject::connect(edit, &QTimeEdit::timeChanged, this, refresh);
    }
    times_layout->addWidget(new QLabel(QStringLiteral("開始")));
    times_layout->addWidget(start_edit_);
    times_layout->addWidget(new QLabel(QStringLiteral("終了")));
    times_layout->addWidget(end_edit_);
    times_layout->addStretch(1);
    stack(layout, times_row, 0, 0);
    schedule_line_ = add_hint(layout, QString(), "scheduleStatusLabel");
    QObject::connect(schedule_check_, &QCheckBox::toggled, this, refresh);
    refresh_schedule_line();
}

void TimingTab::refresh_schedule_line() {
    int days = 0;
    for (size_t d = 0; d < day_checks_.size(); ++d) {
        if (day_checks_[d]->isChecked()) days |= 1 << d;
    }
    const WeeklySchedule schedule{days, minutes_of(start_edit_), minutes_of(end_edit_)};
    const bool enabled = schedule_check_->isChecked();
    for (QCheckBox* day : day_checks_) day->setEnabled(enabled);
    start_edit_->setEnabled(enabled);
    end_edit_->setEnabled(enabled);
    schedule_line_->setText(qs(schedule_status_text(enabled, schedule)));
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
