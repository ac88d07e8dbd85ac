#include "app/no_tray_window.h"

#include "app/tray_menu.h"
#include "core/log.h"
#include "gui/user_guide.h"
#include "settings_ui/settings_tab.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kw {
namespace {

// While the window stands in for the tray: how often the desktop is asked
// whether a tray has come up, and how often the count line is refreshed
// (the menu's own pace while it is open).
constexpr int TRAY_POLL_MS = 500;
constexpr int TRAY_LATER_POLL_MS = 2000;
constexpr int COUNT_REFRESH_MS = 2000;

QAction* quit_action(QtTray& tray) {
    const QList<QAction*> actions = tray.actions();
    return actions.isEmpty() ? nullptr : actions.back();
}

}  // namespace

QString NoTrayWindow::explanation() {
    return QStringLiteral(
        "デスクトップにシステムトレイ(通知領域)が見つからないため、メニューの代わりにこのウィンドウを表示しています。\n"
        "GNOMEでは、トレイアイコンを表示する拡張機能(AppIndicator に対応したもの)を有効にしてから、"
        "Kestrelwatchを起動し直してください。\n"
        "X のシステムトレイ(trayer など)が後から現れたときは、アイコンに自動で切り替わります。"
        "D-Busのトレイ(StatusNotifierItem)が後から使えるようになったときは、Kestrelwatchの起動し直しが必要です。");
}

NoTrayWindow::NoTrayWindow(QtTray& tray) : tray_(tray) {
    setObjectName("noTrayWindow");
    setWindowTitle(QStringLiteral("Kestrelwatch 在室モニター"));
    auto* layout = new QVBoxLayout(this);
    auto* explain = new QLabel(explanation());
    explain->setObjectName("noTrayExplanation");
    explain->setWordWrap(true);
    layout->addWidget(explain);
    status_ = new QLabel(tray_.tool_tip());
    status_->setObjectName("noTrayStatus");
    layout->addWidget(status_);
    connect(&tray_, &QtTray::tool_tip_changed, status_, &QLabel::setText);

    // The menu's own actions: the same code runs, the texts and marks follow.
    QToolButton* first_mode = nullptr;
    int index = 0;
    for (QAction* action : tray_.actions()) {
        if (action->isSeparator()) continue;
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("noTrayButton%1").arg(index++));
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        layout->addWidget(button);
        if (!first_mode && action->isCheckable()) first_mode = button;
    }
    if (first_mode) setFocusProxy(first_mode);
    // The user's guide in the browser, as from the settings window.
    QPushButton* help = new_button(QStringLiteral("ヘルプ"), "noTrayHelpButton");
    help->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(help);
    connect(help, &QPushButton::clicked, this, [] { guarded(open_user_guide); });
    setMinimumWidth(420);

    count_refresh_ = new QTimer(this);
    count_refresh_->setInterval(COUNT_REFRESH_MS);
    connect(count_refresh_, &QTimer::timeout, this, [this] { tray_.refresh_menu(); });
}

void NoTrayWindow::showEvent(QShowEvent* event) {
    tray_.refresh_menu();
    count_refresh_->start();
    QWidget::showEvent(event);
}

void NoTrayWindow::hideEvent(QHideEvent* event) {
    count_refresh_->stop();
    QWidget::hideEvent(event);
}

void NoTrayWindow::closeEvent(QCloseEvent* event) {
    // Without a tray this window is the only way to the program: it is not
    // closed on its own, only with the program.
    event->ignore();
    QMessageBox box(QMessageBox::Question, QStringLiteral("終了の確認"),
                    QStringLiteral("Kestrelwatchを終了しますか？\n終了すると、部屋の監視も止まります。"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::WindowModal);
    if (box.exec() != QMessageBox::Yes) return;
    if (QAction* quit = quit_action(tray_)) quit->trigger();
}

TrayPresence::TrayPresence(QtTray& tray, std::function<bool()> available, QObject* parent)
    : QObject(parent), tray_(tray), available_(std::move(available)) {
    if (!available_) available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
}

void TrayPresence::start() {
    if (available_()) return;
    // A panel started by the same login may come up a little after the
    // program: the window only once it has had the time.
    poll_ = new QTimer(this);
    poll_->setInterval(TRAY_POLL_MS);
    connect(poll_, &QTimer::timeout, this, [this] { check(); });
    poll_->start();
    QTimer::singleShot(TRAY_WAIT_MS, Qt::PreciseTimer, this, [this] {
        waited_ = true;
        check();
    });
}

void TrayPresence::check() {
    const bool available = available_();
    if (available) {
        if (window_ && window_->isVisible()) {
            print("システムトレイが見つかりました。トレイアイコンに切り替えます。");
            window_->hide();
        }
        // Watching goes on only where a window stands in or once stood in:
        // the tray may go away again.
        if (!window_ && poll_) {
            poll_->stop();
            poll_->deleteLater();
            poll_ = nullptr;
        }
        return;
    }
    if (!waited_ || (window_ && window_->isVisible())) return;
    if (!window_) {
        print("システムトレイが見つかりません。メニューの代わりに「Kestrelwatch 在室モニター」のウィンドウを"
              "表示します。");
        window_ = new NoTrayWindow(tray_);
        poll_->setInterval(TRAY_LATER_POLL_MS);
    } else {
        print("システムトレイがなくなりました。メニューの代わりにウィンドウを表示します。");
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    window_->setFocus();
}

}  // namespace kw
