#pragma once
// The tray icon, its menu, the mode change and the command dispatcher.

#include "app/mode_sources.h"
#include "core/platform.h"
#include "core/runtime_state.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace kw {

// One entry of the tray menu as create_menu() describes it.
struct MenuEntry {
    enum class Kind { Item, Radio, Separator };
    enum class Action { None, ModeAbsence, ModeChange, ModeStop, ToggleRecording, SendSnapshot, OpenSettings, Quit };
    Kind kind = Kind::Item;
    std::string text;
    bool enabled = true;
    bool checked = false;
    Action action = Action::None;
};

// The eleven entries for the run-time state as it is now.
std::vector<MenuEntry> create_menu();

// Changes the mode as `source` asks (see request_mode in app/mode_sources.h):
// nothing at all when the record stays as it is; otherwise stores the record,
// and when the mode itself changed switches the tray image, prints its line
// and refreshes the menu; the mode observer hears every change of the record
// (with before == after when only who wants it changed, such as the user
// choosing the mode the lock turned on, which makes it the user's).
void set_mode(Mode mode, ModeSource source = ModeSource::User);

// Called by set_mode after every change, on its thread, with the mode before
// and after and who changed it (the program keeps the state file and tells the
// channel). Empty: nothing is called.
void install_mode_observer(std::function<void(Mode before, Mode after, ModeSource source)> observer);

// The quit item, at once: clears monitoring_active, stops the tray icon, drops
// the commands still queued, wakes the monitoring thread, runs the end steps
// and ends the GUI event loop together with any box or window still open in
// it. `user_chose` is true for the quit item, false for an end the user did
// not choose (a signal, the session's end), which keeps the mode for the next
// start.
void on_quit(bool user_chose = true);

// What the program does on its way out, after the threads were told to end and
// before the event loop ends (on the UI thread). Empty: nothing.
void install_end_steps(std::function<void(bool user_chose)> steps);

// What the dispatcher runs for each command; tests replace them.
struct CommandActions {
    std::function<void()> open_settings;
    std::function<void()> send_snapshot;
    std::function<void()> toggle_recording;
    std::function<void()> quit;  // ends the GUI event loop
};

// One dispatcher pass: while monitoring_active is set, takes at most one
// command and runs it; then, while commands are still waiting and the flag is
// set, schedules the next pass `100 ms` later through `schedule`, also when
// the action failed (the failure is then rethrown).
void process_queue(const CommandActions& actions, const std::function<void(int ms)>& schedule);

// The dispatcher on Qt's timers, with `context` (a UI-thread object that
// outlives the event loop) as the timers' receiver. It runs only when there is
// work: a post to command_queue wakes it, and passes are at least 100 ms apart.
// Failures of a pass are reported on standard error and the dispatcher goes on.
class UiChains {
public:
    UiChains(QObject* context, CommandActions actions);
    ~UiChains();
    // Wakes the dispatcher on every post and runs the first pass directly.
    void start();
    // A pass as soon as 100 ms have passed since the last one; safe from any
    // thread. Nothing happens while a pass runs (a command's window is open)
    // or one is already due.
    void request_dispatcher_pass();

private:
    void schedule_pass(int ms);
    void dispatcher_pass();
    QObject* context_;
    CommandActions actions_;
    // UI thread only.
    bool pass_due_ = false;
    bool in_pass_ = false;
    QElapsedTimer since_last_pass_;
};

// The Qt tray icon. Every Tray call is safe from any thread: calls from other
// threads are queued to the UI thread.
class QtTray : public QObject, public Tray {
    Q_OBJECT
public:
    QtTray(const QIcon& on_image, const QIcon& off_image, QObject* parent = nullptr);
    ~QtTray() override;
    void show();
    void set_image(bool on) override;
    void refresh_menu() override;
    bool is_visible() override;
    void stop() override;
    void show_message(const std::string& title, const std::string& text) override;
    QMenu* menu() const { return menu_; }
    // The actions in menu order (separators included), for tests.
    QList<QAction*> actions() const;
    // Refreshes the texts every 2000 ms while the menu is open, and only then.
    QTimer* menu_refresh_timer() const { return menu_refresh_timer_; }
    // The tooltip as it stands (UI thread).
    QString tool_tip() const;
    // Counts the recording's time left down every second while one runs, and
    // only then.
    QTimer* status_timer() const { return status_timer_; }
    // Sets the tooltip from the run-time state now (UI thread), and the
    // menu's texts and marks with it; the status listener queues this on
    // every change.
    void refresh_status();

signals:
    // The tooltip's new text, each time it changes.
    void tool_tip_changed(const QString& text);

private:
    void apply_menu();
    template <class F>
    void on_ui_thread(F&& f);

    QIcon on_image_;
    QIcon off_image_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    QTimer* menu_refresh_timer_ = nullptr;
    QTimer* status_timer_ = nullptr;
    std::vector<QAction*> actions_;
    // A refresh of the tooltip is queued and has not run yet.
    std::atomic<bool> status_refresh_queued_{false};
    std::atomic<bool> visible_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace kw
