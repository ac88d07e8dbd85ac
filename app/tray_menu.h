#pragma once
// The tray icon, its menu, the mode change and the command dispatcher.

#include "core/platform.h"
#include "core/runtime_state.h"

#include <QIcon>
#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;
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

// Changes the mode: nothing at all when it is already `mode`; otherwise stores
// it, switches the tray image, prints its line and refreshes the menu.
void set_mode(Mode mode);

// The quit item: clears monitoring_active, stops the tray icon, posts "quit".
void on_quit();

// What the dispatcher runs for each command; tests replace them.
struct CommandActions {
    std::function<void()> open_settings;
    std::function<void()> send_snapshot;
    std::function<void()> toggle_recording;
    std::function<void()> quit;  // ends the GUI event loop
};

// One dispatcher pass: takes at most one command and runs it, then schedules
// the next pass `100 ms` later through `schedule` while monitoring_active is
// set, also when the action failed (the failure is then rethrown).
void process_queue(const CommandActions& actions, const std::function<void(int ms)>& schedule);

// One menu refresh pass: refreshes the visible icon's menu, then schedules the
// next pass 2000 ms later while monitoring_active is set.
void update_menu_periodically(const std::function<void(int ms)>& schedule);

// The dispatcher and the menu refresh chains on Qt's timers, with `context`
// (a UI-thread object that outlives the event loop) as the timers' receiver.
// Failures of a pass are reported on standard error and the chain goes on.
class UiChains {
public:
    UiChains(QObject* context, CommandActions actions);
    // The first pass of each chain, run directly.
    void start();
    // One more dispatcher pass as soon as the event loop runs: the chain may
    // have ended (flag cleared) with a "quit" still in the queue.
    void request_dispatcher_pass();

private:
    void dispatcher_pass();
    void refresh_pass();
    QObject* context_;
    CommandActions actions_;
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
    QMenu* menu() const { return menu_; }
    // The actions in menu order (separators included), for tests.
    QList<QAction*> actions() const;
    // Runs on the UI thread right after the quit item's on_quit().
    std::function<void()> after_quit;

private:
    void apply_menu();
    template <class F>
    void on_ui_thread(F&& f);

    QIcon on_image_;
    QIcon off_image_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    std::vector<QAction*> actions_;
    std::atomic<bool> visible_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace kw
