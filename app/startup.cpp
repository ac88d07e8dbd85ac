#include "app/startup.h"

#include "app/end_signals.h"
#include "app/lock_watch.h"
#include "app/no_tray_window.h"
#include "app/program_end.h"
#include "app/schedule_watch.h"
#include "app/session_state.h"
#include "core/log.h"
#include "gui/qt_dialogs.h"
#include "gui/session_lock_source.h"
#include "core/resources.h"
#include "core/runtime_state.h"
#include "app/tray_menu.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "monitor/clip_left_open.h"
#include "core/private_file.h"
#include "discord/snapshot.h"
#include "discord/webhook_refusal.h"
#include "monitor/monitoring.h"
#include "monitor/recording_commands.h"
#include "settings_ui/settings_window.h"

#include <curl/curl.h>

#include <QApplication>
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
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kw {
namespace {

void print_banner() {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    const long long secs = duration_cast<seconds>(now).count();
    const int micros = static_cast<int>(duration_cast<microseconds>(now).count() % 1000000);
    print_unstamped("\n" + banner_line(secs, micros));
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
    // A desktop without a tray gets a window in its place.
    TrayPresence tray_presence(icon);
    tray_presence.start();

    // The state file follows the mode; the channel hears when watching stops.
    install_mode_observer(follow_mode_change);
    // While a mode is on, a sign of life every minute: after a crash or a power
    // cut, the resume notice says from when the room was not watched.
    QTimer heartbeat(&root);
    heartbeat.setInterval(STATE_HEARTBEAT_MS);
    QObject::connect(&heartbeat, &QTimer::timeout, [] { write_current_session_state(); });
    heartbeat.start();

    // The quit item's end steps, and the ends from outside.
    route_ends(&root, app);

    // The session's lock: absence mode while the screen is locked, when the
    // setting asks for it. Without a source the program runs as without it.
    std::unique_ptr<SessionLockSource> lock_source = make_session_lock_source();
    if (!lock_source->available()) print("画面ロックの検出: " + lock_source->unavailable_reason());
    install_session_lock(lock_source.get());
    install_settings_applied_observer([] {
        on_lock_setting_applied();
        on_schedule_setting_applied();
        // A new webhook URL ends the problem the tooltip shows for the old one.
        refresh_webhook_refused();
    });

    // A mode that was on when the program last ended without the quit item
    // comes back, and the channel hears so (the lock's only while locked).
    start_lock_watch(read_session_state());

    // 4-5. The monitoring thread; nothing waits for it.
    state().monitoring_active = true;
    // The weekly schedule: a start inside its hours turns absence mode on.
    start_schedule_watch(&root);
    std::thread([] { report_failures("監視スレッドで例外が発生しました", [] { run_monitoring(); }); }).detach();

    // 6-8.
    chains.start();
    // From here on, an exit() from a library ends the program through its
    // own steps, not through the static destructors.
    end_on_library_exit();
    app.exec();
    // The session's notifications end with the program.
    install_session_lock(nullptr);
    lock_source.reset();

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
        hold_instance_lock_until_end(&lock);
        return;
    }
    // Another failure (a read-only folder) does not stop the start.
    if (lock.error() != QLockFile::LockFailedError) return;
    QApplication app(argc, argv);
    show_standalone_info_box("監視アプリ", "このフォルダでは監視アプリがすでに動作しています。\n"
                                          "通知領域(システムトレイ)のアイコンから操作してください。");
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
    // double click), from the system's folder (a task or Run entry without a
    // start folder) or from one it cannot write, the program keeps its files
    // in the user's data folder.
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
    route_qt_messages();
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
    send_clip_left_open();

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
        route_ends_to_event_loop_exit(&signal_context, 1);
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
