#include "app/program_end.h"

#include "app/end_signals.h"
#include "app/session_state.h"
#include "app/tray_menu.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/runtime_state.h"
#include "delivery/queued_posts.h"
#include "monitor/monitoring.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLockFile>
#include <QSessionManager>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kw {
namespace {

// Held from before the log is opened until the process ends.
QLockFile* g_instance_lock = nullptr;

// Everything that must happen on the way out, whatever ends the program.
// user_chose: the quit item (the next start has no mode, and the channel
// hears that watching stopped); otherwise the mode is kept for the next start,
// with the time of this last sign of life.
void end_steps(bool user_chose) {
    const Mode mode = state().selected_mode.load();
    const double delivery_deadline = clock().monotonic() + QUIT_DELIVERY_WAIT_SEC;
    if (user_chose) {
        clear_session_state();
        if (mode != Mode::None) post_monitoring_stopped();
    } else {
        write_current_session_state();
    }
    end_monitoring_thread(CLIP_FINISH_WAIT_SEC);
    if (!user_chose) return;
    // The quit item promised the channel that watching stopped: the notice,
    // and any report queued before it, get a bounded time to go out (the
    // clip's wait above counts toward it). What is left goes at the next start.
    const double left = delivery_deadline - clock().monotonic();
    if (left <= 0) return;
    // The wait holds the UI thread: no window stays on screen unanswered.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) window->hide();
    }
    if (!wait_for_queued_reports(left)) {
        print("未送信の通知は送信箱に残し、次回の起動時に送信します。");
    }
}

// The display went away: the mode stays for the next start, the open clip
// gets a bounded time to complete, and the process ends within 2 s.
[[noreturn]] void end_after_display_loss() {
    print("ディスプレイとの接続が失われたため、プログラムを終了します。");
    write_current_session_state();
    end_monitoring_thread(CLIP_FINISH_WAIT_ON_DISPLAY_LOSS_SEC);
    end_process(1);
}

void qt_message_handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    print_error(message.toStdString());
    // Qt's display plugin says this just before it calls exit(1). The program
    // ends here instead, before exit() starts tearing down what the threads
    // still use (OpenCV's registries among them).
    if (message.contains(QLatin1String("connection broke"))) end_after_display_loss();
}

// Runs when something else calls exit() (a library). Registered once the
// program runs, it comes before the static destructors of everything made
// until then and ends the process before they can trip over a running
// thread. Statics made later may already be gone, so the open clip is not
// waited for here. The mode stays for the next start.
void on_exit_call() {
    print("ライブラリが終了を求めたため、プログラムを終了します。");
    write_current_session_state();
    end_process(1);
}

}  // namespace

void hold_instance_lock_until_end(QLockFile* lock) {
    g_instance_lock = lock;
}

void route_qt_messages() {
    qInstallMessageHandler(qt_message_handler);
}

void route_ends(QObject* context, QApplication& app) {
    install_end_steps(end_steps);
    // Ends from outside go the quit item's way, keeping the mode.
    watch_end_signals(context, [](const char* name) {
        print(std::string("終了要求(") + name + ")を受け取りました。");
        on_quit(false);
    });
#ifdef _WIN32
    // Logging off or shutting down: Windows ends the process soon after this.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, context, [](QSessionManager&) {
        print("セッションの終了を受け取りました。");
        on_quit(false);
    });
#else
    (void)app;
#endif
}

void route_ends_to_event_loop_exit(QObject* context, int status) {
    watch_end_signals(context, [status](const char* name) {
        print(std::string("終了要求(") + name + ")を受け取りました。");
        QCoreApplication::exit(status);
    });
}

void end_on_library_exit() {
    std::atexit(on_exit_call);
}

[[noreturn]] void end_process(int status) {
    if (Logger* logger = installed_logger()) logger->flush();
    // Left behind, the lock would still be taken over as stale by the next
    // start; removing it keeps the folder tidy.
    if (g_instance_lock) g_instance_lock->unlock();
    std::fflush(nullptr);
    // Daemon threads may still run: nothing waits for them, and no static
    // destructor or queued call can trip over them on the way out.
#ifdef _WIN32
    // _Exit is ExitProcess there, which first runs every DLL's detach code
    // under the loader lock; a daemon thread inside a library may hold that
    // lock, and the end then waits for seconds. Everything written has been
    // handed to the system above, so nothing is lost by skipping the DLLs.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

}  // namespace kw
