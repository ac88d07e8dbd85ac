#include "app/startup.h"

#include "core/log.h"
#include "gui/qt_dialogs.h"
#include "core/resources.h"
#include "core/runtime_state.h"
#include "app/tray_menu.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "delivery/outbox.h"
#include "delivery/private_files.h"
#include "discord/snapshot.h"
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kw {
namespace {

void qt_message_handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    print_error(message.toStdString());
}

// Held from before the log is opened until the process ends.
QLockFile* g_instance_lock = nullptr;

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

    // 4-5. The monitoring thread; nothing waits for it.
    state().monitoring_active = true;
    std::thread([] { report_failures("監視スレッドで例外が発生しました", [] { run_monitoring(); }); }).detach();

    // 6-8.
    chains.start();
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
    // The folder holds the webhook's token and pictures of the room: whatever
    // the program or a library creates in it is the user's alone.
    make_new_files_private();
    // Before anything is written to the working directory.
    QLockFile instance_lock(QStringLiteral("kestrelwatch.lock"));
    take_instance_lock_or_exit(instance_lock, argc, argv);

    // 1-2.
    setup_logging();
    qInstallMessageHandler(qt_message_handler);
    print_banner();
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
