#include "app/startup.h"

#include "app/end_signals.h"
#include "app/session_state.h"
#include "core/log.h"
#include "gui/qt_dialogs.h"
#include "core/resources.h"
#include "core/runtime_state.h"
#include "app/tray_menu.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "delivery/private_files.h"
#include "discord/snapshot.h"
#include "monitor/monitoring.h"
#include "monitor/recording_commands.h"
#include "settings_ui/settings_window.h"

#include <curl/curl.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QPixmap>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kw {
namespace {

[[noreturn]] void end_after_display_loss();

void qt_message_handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    print_error(message.toStdString());
    // Qt's display plugin says this just before it calls exit(1). The program
    // ends here instead, before exit() starts tearing down what the threads
    // still use (OpenCV's registries among them).
    if (message.contains(QLatin1String("connection broke"))) end_after_display_loss();
}

// Held from before the log is opened until the process ends.
QLockFile* g_instance_lock = nullptr;

// The longest the end waits for the monitoring thread to complete the open
// clip, seconds: on the quit item or a signal, and when the display goes away
// (which must end within 2 s in all).
constexpr double CLIP_FINISH_WAIT_SEC = 2.0;
constexpr double CLIP_FINISH_WAIT_ON_DISPLAY_LOSS_SEC = 1.5;

// Tells the monitoring thread to end and, while a recording runs, gives it a
// bounded time to complete the open clip.
void end_monitoring_thread(double wait_seconds) {
    const bool recording = state().is_recording.load(std::memory_order_acquire);
    state().monitoring_active = false;
    wake_waiting_threads();
    if (recording && !wait_for_monitoring_end(wait_seconds)) {
        print("警告: 録画クリップの終了処理が時間内に終わりませんでした。クリップは未完成のまま残ります。");
    }
}

// Everything that must happen on the way out, whatever ends the program.
// user_chose: the quit item (the next start has no mode, and the channel
// hears that watching stopped); otherwise the mode is kept for the next start,
// with the time of this last sign of life.
void end_steps(bool user_chose) {
    const Mode mode = state().selected_mode.load();
    if (user_chose) {
        clear_session_state();
        if (mode != Mode::None) post_monitoring_stopped();
    } else if (mode != Mode::None) {
        write_session_state(mode, clock().now());
    }
    end_monitoring_thread(CLIP_FINISH_WAIT_SEC);
}

[[noreturn]] void end_process(int status);

// The display went away: the mode stays for the next start, the open clip
// gets a bounded time to complete, and the process ends within 2 s.
void end_after_display_loss() {
    print("ディスプレイとの接続が失われたため、プログラムを終了します。");
    const Mode mode = state().selected_mode.load();
    if (mode != Mode::None) write_session_state(mode, clock().now());
    end_monitoring_thread(CLIP_FINISH_WAIT_ON_DISPLAY_LOSS_SEC);
    end_process(1);
}

// Runs when something else calls exit() (a library). Registered once the
// program runs, it comes before the static destructors of everything made
// until then and ends the process before they can trip over a running
// thread. Statics made later may already be gone, so the open clip is not
// waited for here. The mode stays for the next start.
void on_exit_call() {
    print("ライブラリが終了を求めたため、プログラムを終了します。");
    const Mode mode = state().selected_mode.load();
    if (mode != Mode::None) write_session_state(mode, clock().now());
    end_process(1);
}

[[noreturn]] void end_process(int status) {
    if (Logger* logger = installed_logger()) logger->flush();
    // Left behind, the lock would still be taken over as stale by the next
    // start; removing it keeps the folder tidy.
    if (g_instance_lock) g_instance_lock->unlock();
    std::fflush(nullptr);
    // Daemon threads may still run: nothing waits for them, and no static
    // destructor or queued call can trip over them on the way out.
    std::_Exit(status);
}

void print_banner() {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    const long long secs = duration_cast<seconds>(now).count();
    const int micros = static_cast<int>(duration_cast<microseconds>(now).count() % 1000000);
    print("\n" + banner_line(secs, micros));
}

// Qt's file name for a path: from the native form, wide on Windows, so that
// no ANSI code page stands between the two.
QString qt_file_name(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(path.native().c_str());
#endif
}

QIcon load_tray_image(const std::filesystem::path& path) {
    QImageReader reader(qt_file_name(path));
    const QImage image = reader.read();
    if (image.isNull()) {
        throw std::runtime_error(path_text(path) + ": " + reader.errorString().toStdString());
    }
    return QIcon(QPixmap::fromImage(image));
}

void main_window_loop(QApplication& app, const QIcon& on_image, const QIcon& off_image) {
    // 1. The hidden root: runs the timers and parents every dialog; never shown.
    QWidget root;
    root.setObjectName("root");
    root.hide();
    QtDialogs qt_dialogs(&root);
    install_dialogs(&qt_dialogs);

    CommandActions actions;
    actions.open_settings = [&root] { open_settings_window(&root); };
    actions.send_snapshot = [] { send_manual_snapshot(); };
    actions.toggle_recording = [] { toggle_recording(); };
    actions.quit = [] { QCoreApplication::exit(0); };

    UiChains chains(&root, actions);

    // 2-3. The tray icon with the off image; it shows once the loop runs.
    QtTray icon(on_image, off_image);
    install_tray(&icon);
    icon.show();

    // The state file follows the mode; the channel hears when watching stops.
    install_mode_observer([](Mode before, Mode after) {
        write_session_state(after, clock().now());
        if (after == Mode::None && before != Mode::None) post_monitoring_stopped();
    });
    install_end_steps(end_steps);
    // While a mode is on, a sign of life every minute: after a crash or a power
    // cut, the resume notice says from when the room was not watched.
    QTimer heartbeat(&root);
    heartbeat.setInterval(STATE_HEARTBEAT_MS);
    QObject::connect(&heartbeat, &QTimer::timeout, [] {
        const Mode mode = state().selected_mode.load();
        if (mode != Mode::None) write_session_state(mode, clock().now());
    });
    heartbeat.start();

    // Ends from outside go the quit item's way, keeping the mode.
    watch_end_signals(&root, [](const char* name) {
        print(std::string("終了要求(") + name + ")を受け取りました。");
        on_quit(false);
    });
#ifdef _WIN32
    // Logging off or shutting down: Windows ends the process soon after this.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &root, [](QSessionManager&) {
        print("セッションの終了を受け取りました。");
        on_quit(false);
    });
#endif

    // A mode that was on when the program last ended without the quit item
    // comes back, and the channel hears so.
    const SavedSession saved = read_session_state();
    if (saved.mode != Mode::None) {
        const std::string message = resume_message(saved.mode, saved.last_alive, clock().now());
        set_mode(saved.mode);
        print(message);
        post_monitoring_resumed(message);
    }

    // 4-5. The monitoring thread; nothing waits for it.
    state().monitoring_active = true;
    std::thread([] { report_failures("監視スレッドで例外が発生しました", [] { run_monitoring(); }); }).detach();

    // 6-8.
    chains.start();
    // From here on, an exit() from a library ends the program through
    // on_exit_call, not through the static destructors.
    std::atexit(on_exit_call);
    app.exec();

    // 9. The tray and the root stay alive until the process ends.
    print("アプリケーションを終了します。");
    end_process(0);
}

// One program per working directory: a second start leaves the log, the
// settings and the camera to the one already running. A lock left by a run
// that crashed is stale (its process is gone) and is taken over.
void take_instance_lock_or_exit(QLockFile& lock, int argc, char** argv) {
    // A running program keeps its lock however long it runs.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        g_instance_lock = &lock;
        return;
    }
    // Another failure (a read-only folder) does not stop the start.
    if (lock.error() != QLockFile::LockFailedError) return;
    QApplication app(argc, argv);
    show_standalone_info_box("監視アプリ", "このフォルダでは監視アプリがすでに動作しています。\n"
                                          "タスクトレイのアイコンから操作してください。");
    end_process(0);
}

// What is left in the outbox from an earlier run goes out whether or not a
// mode is chosen. The outbox is never destroyed: its sender threads run until
// the process ends, and quit never waits for them.
void open_outbox_and_start_senders() {
    try {
        auto* outbox = new Outbox("outbox");
        install_outbox(outbox);
        outbox->start_senders();
    } catch (const std::exception& e) {
        print(std::string("エラー: 送信箱(outbox)を開けませんでした。通知と録画クリップは送信されません: ") +
              single_line(e.what()));
    }
}

}  // namespace

void run_program(int argc, char** argv, CameraOpener camera_opener) {
    // Started from its own folder (the Start menu, the login shortcut, a
    // double click), the program keeps its files in the user's data folder.
    std::string working_folder_note;
    try {
        const std::filesystem::path moved_to = enter_working_folder();
        if (!moved_to.empty()) working_folder_note = "データフォルダ: " + path_text(moved_to);
    } catch (const std::exception& e) {
        working_folder_note = std::string("警告: データフォルダを用意できませんでした。起動したフォルダを使います: ") +
                              single_line(e.what());
    }
    // The folder holds the webhook's token and pictures of the room: whatever
    // the program or a library creates in it is the user's alone.
    make_new_files_private();
    // Before anything is written to the working directory.
    QLockFile instance_lock(QStringLiteral("kestrelwatch.lock"));
    take_instance_lock_or_exit(instance_lock, argc, argv);
    // A SIGTERM from here on waits for the event loop instead of cutting the
    // program off.
    install_end_signal_handlers();

    // 1-2.
    setup_logging();
    qInstallMessageHandler(qt_message_handler);
    print_banner();
    if (!working_folder_note.empty()) print(working_folder_note);
    // 3-5.
    reset_settings_to_defaults();
    reset_state();
    make_config_file_private();
    load_config();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    install_camera_opener(std::move(camera_opener));
    open_outbox_and_start_senders();

    QApplication app(argc, argv);
    // Qt has set the C library's locale from the environment; every number
    // the program prints or writes keeps a dot whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setQuitOnLastWindowClosed(false);
    QTranslator qt_translation;
    if (qt_translation.load(QLocale(QLocale::Japanese), "qtbase", "_",
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qt_translation);
    }

    // 6.
    QIcon on_image, off_image;
    try {
        const ResourcePaths& paths = resolve_resource_paths();
        on_image = load_tray_image(paths.icon_on);
        off_image = load_tray_image(paths.icon_off);
    } catch (const std::exception& e) {
        const std::string error = e.what();
        print("リソース初期化エラー: " + error);
        // An end asked for from outside (a logout's SIGTERM) closes the box
        // too, rather than waiting until someone closes it.
        QObject signal_context;
        watch_end_signals(&signal_context, [](const char* name) {
            print(std::string("終了要求(") + name + ")を受け取りました。");
            QCoreApplication::exit(1);
        });
        show_fatal_error_box("致命的なエラー",
                             "リソースファイルの読み込みに失敗しました。\n必要なファイルが揃っているか確認してください。"
                             "\n\nエラー: " +
                                 error);
        end_process(1);
    }

    // 7. The top-level guard.
    try {
        main_window_loop(app, on_image, off_image);
    } catch (const std::exception& e) {
        print(std::string("予期せぬエラー: ") + e.what());
    } catch (...) {
        print("予期せぬエラー: 不明なエラー");
    }
    end_process(0);
}

}  // namespace kw
