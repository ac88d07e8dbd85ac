#pragma once
// The one QApplication of a test executable of the tray's code, made on first
// use; closing its last window does not end it (the tray keeps a program
// running without windows).
#include <QApplication>

namespace kw::test {

inline QApplication& tray_test_app() {
    static int argc = 1;
    static char name[] = "kestrelwatch_tray_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

}  // namespace kw::test
