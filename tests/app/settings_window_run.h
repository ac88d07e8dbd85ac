#pragma once
// The settings window opened as the user opens it, on a scripted camera, for
// the tests of what reaches the program from outside while it is open (the
// screen lock, the schedule).
#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "settings_ui/settings_window.h"
#include "settings_ui/window_close.h"
#include "tests/app/qt_app.h"
#include "tests/support/test_support.h"
#include "vision/camera.h"

namespace kw::test {

// Opens the settings window, runs `inside` on its event loop once it is open
// and returns when the window has closed; a window still open after 15 s is a
// failure, and is cancelled. True when `inside` ran.
inline bool with_settings_window_open(const std::function<void()>& inside) {
    tray_test_app();
    ScriptedCameraRig rig;
    rig.frames_for = [](int) { return std::vector<cv::Mat>{solid_frame(640, 480, cv::Scalar(40, 80, 120))}; };
    install_camera_opener(rig.opener());
    QWidget root;
    bool ran = false;
    QTimer::singleShot(0, [&] {
        inside();
        ran = true;
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the window stayed open";
        cancel_settings_window();
    });
    watchdog.start(15000);
    open_settings_window(&root);
    watchdog.stop();
    install_camera_opener({});
    return ran;
}

}  // namespace kw::test
