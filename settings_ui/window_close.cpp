#include "settings_ui/window_close.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

namespace kw {
namespace {
std::function<void()>& closed_observer() {
    static std::function<void()>& f = *new std::function<void()>;
    return f;
}
}  // namespace

bool cancel_settings_window() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QDialog*>(top);
        if (!window || window->objectName() != QLatin1String("settingsWindow") || !window->isVisible()) continue;
        // A box of the window (the test post's answer) holds the window's
        // wait until it closes: the boxes go first, the innermost first.
        const QList<QDialog*> boxes = window->findChildren<QDialog*>();
        for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
            if ((*it)->isVisible()) (*it)->reject();
        }
        // The window's own reject is its close button: settings restored.
        window->reject();
        return true;
    }
    return false;
}

void install_settings_closed_observer(std::function<void()> observer) { closed_observer() = std::move(observer); }

void notify_settings_window_closed() {
    if (closed_observer()) closed_observer()();
}

}  // namespace kw
