#include "app/tray_menu.h"

#include "app/tray_status.h"
#include "core/log.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace kw {

std::vector<MenuEntry> create_menu() {
    using K = MenuEntry::Kind;
    using A = MenuEntry::Action;
    RuntimeState& s = state();
    const bool recording = s.is_recording.load();
    const Mode mode = s.selected_mode.load();
    std::vector<MenuEntry> m;
    m.push_back({K::Item, "現在の人数(顔): " + std::to_string(s.current_person_count_global.load()), false, false,
                 A::None});
    m.push_back({K::Separator, "", true, false, A::None});
    m.push_back({K::Radio, "不在監視 (人が来たら通知)", true, mode == Mode::Absence, A::ModeAbsence});
    m.push_back({K::Radio, "人数変化監視 (複数人の出入りで通知)", true, mode == Mode::Change, A::ModeChange});
    m.push_back({K::Radio, "監視停止", true, mode == Mode::None, A::ModeStop});
    m.push_back({K::Separator, "", true, false, A::None});
    m.push_back({K::Item, recording ? "■ 録画を停止 (現在録画中)" : "▶ 録画を開始...", true, false,
                 A::ToggleRecording});
    m.push_back({K::Item, "現在の様子をDiscordに送信", true, false, A::SendSnapshot});
    m.push_back({K::Item, "設定...", true, false, A::OpenSettings});
    m.push_back({K::Separator, "", true, false, A::None});
    m.push_back({K::Item, "終了", true, false, A::Quit});
    return m;
}

namespace {
std::function<void(Mode, Mode, ModeSource)> g_mode_observer;
std::function<void(bool)> g_end_steps;
}  // namespace

void install_mode_observer(std::function<void(Mode, Mode, ModeSource)> observer) {
    g_mode_observer = std::move(observer);
}

void install_end_steps(std::function<void(bool)> steps) { g_end_steps = std::move(steps); }

void set_mode(Mode mode, ModeSource source) {
    const ModeRecord before = current_mode_record();
    const ModeRecord after = request_mode(before, source, mode);
    if (after == before) return;
    store_mode_record(after);
    notify_status_changed();
    if (after.mode == before.mode) {
        // The user takes over the lock's or the schedule's mode: it stays on
        // through the unlock and the end of the hours.
        if (after.by_user()) {
            print(before.by_lock ? "画面ロックで開始した監視を、手動で選んだ監視として続けます。"
                                 : "スケジュールで開始した監視を、手動で選んだ監視として続けます。");
        }
        if (g_mode_observer) g_mode_observer(before.mode, after.mode, source);
        return;
    }
    wake_waiting_threads();
    if (after.mode == Mode::None) {
        tray().set_image(false);
        print("監視を停止しました。");
    } else {
        tray().set_image(true);
        print(std::string("'") + mode_name(after.mode) + "' モードで監視を開始します。");
    }
    tray().refresh_menu();
    if (g_mode_observer) g_mode_observer(before.mode, after.mode, source);
}

void on_quit(bool user_chose) {
    RuntimeState& s = state();
    s.monitoring_active = false;
    tray().stop();
    // Nothing queued runs after quit.
    s.command_queue.clear();
    wake_waiting_threads();
    if (g_end_steps) report_failures(CALLBACK_FAILURE, [user_chose] { g_end_steps(user_chose); });
    // Ends every event loop of the UI thread: the main one and the exec() of
    // any box or window a command has open.
    QCoreApplication::exit(0);
}

void process_queue(const CommandActions& actions, const std::function<void(int ms)>& schedule) {
    // The next pass is scheduled on every path, a failing action included.
    struct ScheduleNext {
        const std::function<void(int)>& schedule;
        ~ScheduleNext() {
            if (state().monitoring_active.load() && !state().command_queue.empty()) schedule(100);
        }
    } schedule_next{schedule};

    if (!state().monitoring_active.load()) return;
    std::optional<std::string> command = state().command_queue.try_take();
    if (!command) return;
    const std::function<void()>* action = nullptr;
    if (*command == "open_settings") {
        action = &actions.open_settings;
    } else if (*command == "send_snapshot") {
        action = &actions.send_snapshot;
    } else if (*command == "toggle_recording") {
        action = &actions.toggle_recording;
    } else if (*command == "quit") {
        action = &actions.quit;
    }
    if (action && *action) (*action)();
}

UiChains::UiChains(QObject* context, CommandActions actions) : context_(context), actions_(std::move(actions)) {}

UiChains::~UiChains() { state().command_queue.set_on_put({}); }

void UiChains::start() {
    state().command_queue.set_on_put([this] { request_dispatcher_pass(); });
    dispatcher_pass();
}

void UiChains::request_dispatcher_pass() {
    QMetaObject::invokeMethod(
        context_,
        [this] {
            if (pass_due_ || in_pass_) return;
            const qint64 since = since_last_pass_.isValid() ? since_last_pass_.elapsed() : 100;
            schedule_pass(static_cast<int>(std::max<qint64>(0, 100 - since)));
        },
        Qt::QueuedConnection);
}

void UiChains::schedule_pass(int ms) {
    pass_due_ = true;
    QTimer::singleShot(ms, Qt::PreciseTimer, context_, [this] { dispatcher_pass(); });
}

void UiChains::dispatcher_pass() {
    pass_due_ = false;
    in_pass_ = true;
    report_failures(CALLBACK_FAILURE, [this] { process_queue(actions_, [this](int ms) { schedule_pass(ms); }); });
    in_pass_ = false;
    since_last_pass_.start();
}

QtTray::QtTray(const QIcon& on_image, const QIcon& off_image, QObject* parent)
    : QObject(parent), on_image_(on_image), off_image_(off_image) {
    icon_ = new QSystemTrayIcon(off_image_, this);
    icon_->setToolTip(QString::fromStdString(tray_tooltip(current_tray_status())));
    menu_ = new QMenu();
    menu_->setObjectName("trayMenu");
    auto* group = new QActionGroup(menu_);
    group->setExclusive(true);
    for (const MenuEntry& entry : create_menu()) {
        QAction* action = nullptr;
        if (entry.kind == MenuEntry::Kind::Separator) {
            action = menu_->addSeparator();
        } else {
            action = menu_->addAction(QString::fromStdString(entry.text));
            if (entry.kind == MenuEntry::Kind::Radio) {
                action->setCheckable(true);
                group->addAction(action);
            }
            const MenuEntry::Action what = entry.action;
            connect(action, &QAction::triggered, this, [this, what] {
                using A = MenuEntry::Action;
                switch (what) {
                    case A::ModeAbsence: set_mode(Mode::Absence); break;
                    case A::ModeChange: set_mode(Mode::Change); break;
                    case A::ModeStop: set_mode(Mode::None); break;
                    case A::ToggleRecording: state().command_queue.put("toggle_recording"); break;
                    case A::SendSnapshot: state().command_queue.put("send_snapshot"); break;
                    case A::OpenSettings: state().command_queue.put("open_settings"); break;
                    case A::Quit: on_quit(); break;
                    case A::None: break;
                }
            });
        }
        actions_.push_back(action);
    }
    // The texts and marks follow the state whenever the menu is about to show,
    // and every 2000 ms while it stays open; no timer runs while it is closed.
    menu_refresh_timer_ = new QTimer(this);
    menu_refresh_timer_->setInterval(2000);
    connect(menu_refresh_timer_, &QTimer::timeout, this, [this] { apply_menu(); });
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        apply_menu();
        menu_refresh_timer_->start();
    });
    connect(menu_, &QMenu::aboutToHide, menu_refresh_timer_, &QTimer::stop);
    apply_menu();
    icon_->setContextMenu(menu_);

    // The tooltip follows the state: every change queues one refresh onto the
    // UI thread, however many come before it runs.
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(1000);
    connect(status_timer_, &QTimer::timeout, this, [this] { refresh_status(); });
    set_status_listener([this] {
        if (status_refresh_queued_.exchange(true)) return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                status_refresh_queued_ = false;
                refresh_status();
            },
            Qt::QueuedConnection);
    });
    refresh_status();
}

QtTray::~QtTray() {
    set_status_listener({});
    delete menu_;
}

QString QtTray::tool_tip() const { return icon_->toolTip(); }

void QtTray::refresh_status() {
    const TrayStatus status = current_tray_status();
    const QString text = QString::fromStdString(tray_tooltip(status));
    if (icon_->toolTip() != text) {
        icon_->setToolTip(text);
        emit tool_tip_changed(text);
    }
    apply_menu();
    if (status.recording && !status_timer_->isActive()) status_timer_->start();
    if (!status.recording && status_timer_->isActive()) status_timer_->stop();
}

template <class F>
void QtTray::on_ui_thread(F&& f) {
    if (QThread::currentThread() == thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
    }
}

void QtTray::show() {
    if (stopped_) return;
    icon_->show();
    visible_ = icon_->isVisible();
}

void QtTray::set_image(bool on) {
    on_ui_thread([this, on] { icon_->setIcon(on ? on_image_ : off_image_); });
}

void QtTray::refresh_menu() {
    on_ui_thread([this] { apply_menu(); });
}

bool QtTray::is_visible() { return visible_ && !stopped_; }

void QtTray::stop() {
    stopped_ = true;
    visible_ = false;
    on_ui_thread([this] { icon_->hide(); });
}

void QtTray::show_message(const std::string& title, const std::string& text) {
    if (stopped_) return;
    on_ui_thread([this, title, text] {
        if (stopped_) return;
        // Under the D-Bus tray Qt sends this as a desktop notification; on
        // Windows it is the icon's balloon.
        icon_->showMessage(QString::fromStdString(title), QString::fromStdString(text), QSystemTrayIcon::Warning,
                           15000);
    });
}

QList<QAction*> QtTray::actions() const { return menu_->actions(); }

void QtTray::apply_menu() {
    // Existing actions are updated in place: a menu that is open stays open.
    const std::vector<MenuEntry> entries = create_menu();
    for (size_t i = 0; i < entries.size() && i < actions_.size(); ++i) {
        const MenuEntry& e = entries[i];
        if (e.kind == MenuEntry::Kind::Separator) continue;
        QAction* a = actions_[i];
        const QString text = QString::fromStdString(e.text);
        if (a->text() != text) a->setText(text);
        a->setEnabled(e.enabled);
        if (e.kind == MenuEntry::Kind::Radio && a->isChecked() != e.checked) a->setChecked(e.checked);
    }
}

}  // namespace kw
