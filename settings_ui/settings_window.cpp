#include "settings_ui/settings_window.h"

#include "core/log.h"
#include "core/platform.h"
#include "gui/qt_dialogs.h"
#include "gui/user_guide.h"
#include "core/runtime_state.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "settings_ui/basic_tab.h"
#include "settings_ui/discord_tab.h"
#include "settings_ui/live_preview.h"
#include "settings_ui/performance_tab.h"
#include "settings_ui/timing_tab.h"
#include "settings_ui/window_close.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kw {

double round_to_decimals(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // to_chars works on the exact binary value and settles exact ties towards
    // the even digit, which is the rounding the labels promise.
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return value;
    double rounded = value;
    std::from_chars(buffer, written.ptr, rounded);
    return rounded;
}

std::string format_fixed(double value, int decimals) {
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return std::to_string(value);
    return std::string(buffer, written.ptr);
}

int parse_camera_index(const std::string& camera_text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t space = camera_text.find(' ', start);
        pieces.push_back(camera_text.substr(start, space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    if (pieces.size() < 2) {
        throw std::invalid_argument("カメラ番号がありません: 「" + camera_text + "」");
    }
    const std::string& piece = pieces[1];
    const char* first = piece.data();
    const char* last = piece.data() + piece.size();
    if (first != last && *first == '+') ++first;
    int index = 0;
    const auto parsed = std::from_chars(first, last, index);
    if (first == last || parsed.ec != std::errc() || parsed.ptr != last) {
        throw std::invalid_argument("カメラ番号として読めません: 「" + piece + "」");
    }
    return index;
}

namespace {
std::function<void()> g_applied_observer;
}  // namespace

void install_settings_applied_observer(std::function<void()> observer) {
    g_applied_observer = std::move(observer);
}

namespace {

// The window itself: its close button (and Escape) ask for cancel instead of
// closing on their own.
class SettingsDialog : public QDialog {
public:
    explicit SettingsDialog(QWidget* parent) : QDialog(parent) {}
    std::function<void()> on_close_button;

    void reject() override {
        if (on_close_button) guarded(on_close_button);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        reject();
    }
};

// What one opening of the window holds; none of it outlives the call.
struct WindowState {
    SettingsSnapshot backup_config;
    QPointer<SettingsDialog> settings_win;
    std::unique_ptr<LivePreview> preview;
    std::vector<SettingsTab*> tabs;  // in tab order; the window owns them
    PerformanceTab* performance = nullptr;
    QLabel* camera_label = nullptr;
};

void release_capture(WindowState& w) {
    if (w.preview) w.preview->release();
}

void on_camera_change(WindowState& w) {
    int new_index = 0;
    try {
        new_index = parse_camera_index(w.performance->camera_text());
        w.preview->switch_camera(new_index);
    } catch (const std::exception& e) {
        print("カメラ切り替えエラー: " + std::string(e.what()));
        w.camera_label->setText(QStringLiteral("カメラ切り替えエラー"));
    }
}

void apply_and_save(WindowState& w) {
    QStringList problems;
    for (const SettingsTab* tab : w.tabs) {
        const QString problem = tab->validation_problem();
        if (!problem.isEmpty()) problems << problem;
    }
    if (!problems.isEmpty()) {
        // The window stays open with the user's input as it is.
        dialogs().show_error("設定エラー", problems.join('\n').toStdString());
        return;
    }
    for (SettingsTab* tab : w.tabs) tab->apply();

    save_config();
    if (g_applied_observer) g_applied_observer();

    if (w.settings_win) w.settings_win->done(QDialog::Accepted);
}

void on_closing(WindowState& w) {
    release_capture(w);
    restore_settings(w.backup_config);
    print("設定変更はキャンセルされました。");
    if (w.settings_win) w.settings_win->done(QDialog::Rejected);
}

QWidget* build_preview_column(WindowState& w) {
    auto* preview_frame = new QWidget;
    preview_frame->setObjectName("previewFrame");
    auto* layout = new QVBoxLayout(preview_frame);
    layout->setContentsMargins(10, 0, 0, 0);  // 10 from the tabs
    layout->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("ライブプレビュー"));
    title->setObjectName("previewTitle");
    title->setFont(bold_title_font());
    stack(layout, title, 5, 0, Qt::AlignHCenter);
    w.camera_label = new QLabel;
    w.camera_label->setObjectName("cameraLabel");
    w.camera_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(w.camera_label, 1, Qt::AlignCenter);
    return preview_frame;
}

// The camera goes from the monitoring loop to the preview, which marks what
// the performance tab's model counts and follows its camera list.
void start_preview(WindowState& w) {
    w.preview = std::make_unique<LivePreview>(w.settings_win.data(), w.camera_label);
    w.preview->set_model(w.performance->chosen_model());
    w.preview->start(CAMERA_INDEX.load());

    w.performance->on_model_chosen = [&w](const std::string& model) {
        if (w.preview) w.preview->set_model(model);
    };
    w.performance->on_camera_chosen = [&w] { on_camera_change(w); };
}

void add_tabs(WindowState& w, QTabWidget* notebook) {
    // Built in tab order (a braced list is evaluated left to right).
    const std::pair<SettingsTab*, const char*> tabs[] = {
        {new BasicTab, " 基本設定 "},
        {new TimingTab, " タイミングと通知 "},
        {w.performance = new PerformanceTab, " パフォーマンス "},
        {new DiscordTab, " Discord連携 "},
    };
    for (const auto& [tab, title] : tabs) {
        notebook->addTab(tab, QString::fromUtf8(title));
        w.tabs.push_back(tab);
    }
}

void build_window(WindowState& w) {
    SettingsDialog* win = w.settings_win;
    auto* outer = new QVBoxLayout(win);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* main_frame = new QWidget;
    main_frame->setObjectName("mainFrame");
    outer->addWidget(main_frame);

    auto* grid = new QGridLayout(main_frame);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->setColumnMinimumWidth(0, 400);
    grid->setColumnMinimumWidth(1, 320);
    grid->setRowStretch(2, 1);  // rows 0 and 1 keep their natural height

    auto* notebook_cell = new QWidget;
    notebook_cell->setObjectName("notebookCell");
    auto* notebook_layout = new QVBoxLayout(notebook_cell);
    notebook_layout->setContentsMargins(0, 0, 0, 10);  // 10 below the tabs
    auto* notebook = new QTabWidget;
    notebook->setObjectName("notebook");
    // All four tab titles stay whole and visible: the column widens instead.
    notebook->setUsesScrollButtons(false);
    notebook->setElideMode(Qt::ElideNone);
    notebook_layout->addWidget(notebook);
    grid->addWidget(notebook_cell, 0, 0);
    add_tabs(w, notebook);

    grid->addWidget(build_preview_column(w), 0, 1);
    start_preview(w);

    QHBoxLayout* button_layout = nullptr;
    QWidget* button_frame = new_row("buttonFrame", &button_layout, QMargins(0, 10, 0, 0));
    QPushButton* apply_button = new_button(QStringLiteral("適用して閉じる"), "applyButton");
    button_layout->addWidget(apply_button, 0, Qt::AlignHCenter);
    // The user's guide in the browser; the window stays as it is.
    QPushButton* help_button = new_button(QStringLiteral("ヘルプ"), "helpButton");
    button_layout->addWidget(help_button, 0, Qt::AlignHCenter);
    grid->addWidget(button_frame, 1, 0, 1, 2, Qt::AlignHCenter);
    QObject::connect(apply_button, &QPushButton::clicked, win, [&w] { guarded([&] { apply_and_save(w); }); });
    QObject::connect(help_button, &QPushButton::clicked, win, [] { guarded(open_user_guide); });

    win->on_close_button = [&w] { on_closing(w); };
}

}  // namespace

void open_settings_window(QWidget* root) {
    if (state().is_settings_window_open.load()) return;
    state().is_settings_window_open = true;
    print("設定画面を開きます。監視を一時停止します...");

    WindowState w;
    w.backup_config = snapshot_settings();

    try {
        // Nothing confirms that the monitoring thread has let go of the
        // camera; this pause is the only wait.
        clock().sleep(0.5);

        w.settings_win = new SettingsDialog(root);
        w.settings_win->setObjectName("settingsWindow");
        w.settings_win->setWindowTitle(QStringLiteral("設定"));
        // Boxes shown while the window is open (test post, restart notice)
        // belong to it.
        const DialogParentScope dialog_parent(w.settings_win);
        build_window(w);

        // Window-modal, not application-modal: the tray menu keeps working.
        w.settings_win->setWindowModality(Qt::WindowModal);
        w.settings_win->show();
        w.settings_win->activateWindow();
        w.settings_win->setFocus();
        w.settings_win->exec();
    } catch (const std::exception& e) {
        print("設定ウィンドウエラー: " + std::string(e.what()));
    } catch (...) {
        print("設定ウィンドウエラー: 不明なエラー");
    }

    // The wait also ends without apply or cancel (quit, a failed build): the
    // window goes in every case.
    delete w.settings_win.data();

    release_capture(w);
    clock().sleep(0.2);
    state().is_settings_window_open = false;
    print("設定画面を閉じました。監視を再開します...");
    notify_settings_window_closed();
}

}  // namespace kw
