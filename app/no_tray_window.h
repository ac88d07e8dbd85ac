#pragma once
// A desktop without a system tray (GNOME without its tray extension, a bare X
// session) would leave the program running with nothing to see or end it by.
// The tray's place is then taken by a small window of the program's own.

#include <QObject>
#include <functional>
#include <QString>
#include <QWidget>

class QLabel;
class QTimer;

namespace kw {

class QtTray;

// The menu's entries as buttons (the tray menu's own actions: the modes,
// recording, snapshot, settings, quit), a ヘルプ button that opens the user's
// guide, the state as the tooltip says it and a line that explains why the
// window is there. Closing it asks whether to
// quit.
class NoTrayWindow : public QWidget {
    Q_OBJECT
public:
    explicit NoTrayWindow(QtTray& tray);
    // The line that explains the window.
    static QString explanation();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QtTray& tray_;
    QLabel* status_ = nullptr;
    QTimer* count_refresh_ = nullptr;
};

// How long a tray may take to come up after the program starts (a panel
// started by the same login), milliseconds.
inline constexpr int TRAY_WAIT_MS = 5000;

// Watches for the tray: when none has come up TRAY_WAIT_MS after start, logs
// "システムトレイが見つかりません…" and shows the window; when an X tray
// (XEmbed) comes up later, the icon docks there by itself and the window goes.
class TrayPresence : public QObject {
    Q_OBJECT
public:
    // `available` tells whether the desktop has a tray now (tests give their
    // own); empty: QSystemTrayIcon::isSystemTrayAvailable.
    TrayPresence(QtTray& tray, std::function<bool()> available = {}, QObject* parent = nullptr);
    void start();
    NoTrayWindow* window() const { return window_; }
    // Looks again now (the wait's end, a tray's arrival).
    void check();

private:
    QtTray& tray_;
    std::function<bool()> available_;
    NoTrayWindow* window_ = nullptr;
    QTimer* poll_ = nullptr;
    bool waited_ = false;
};

}  // namespace kw
