#include "settings_ui/settings_window.h"

#include "core/log.h"
#include "core/platform.h"
#include "gui/qt_dialogs.h"
#include "core/runtime_state.h"
#include "core/session_lock.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "discord/webhook.h"
#include "settings_ui/camera_discovery.h"
#include "settings_ui/live_preview.h"
#include "settings_ui/scaled_slider.h"
#include "vision/counter_choice.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>


#include <atomic>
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

const char* const NO_CAMERA_TEXT = "利用可能なカメラがありません";

// Display text -> stored value, in list order.
using ChoiceTable = std::vector<std::pair<std::string, std::string>>;

const ChoiceTable& resolution_map() {
    static const ChoiceTable table = {
        {"自動 (推奨)", "auto"},
        {"640 x 480 (低負荷)", "640x480"},
        {"800 x 600", "800x600"},
        {"1280 x 720 (標準HD)", "1280x720"},
        {"1920 x 1080 (高画質FHD)", "1920x1080"},
    };
    return table;
}

const ChoiceTable& model_map() {
    static const ChoiceTable table = {
        {"Haar (高速/標準)", "Haar"},
        {"DNN (高精度/高負荷)", "DNN"},
        {"YuNet (遠くの顔も検出/中負荷)", "YuNet"},
    };
    return table;
}

std::string value_for_text(const ChoiceTable& table, const std::string& text, const std::string& fallback) {
    for (const auto& [display, stored] : table) {
        if (display == text) return stored;
    }
    return fallback;
}

// The reversed table's entry for `stored`, or the first entry's text.
std::string text_for_value(const ChoiceTable& table, const std::string& stored) {
    for (const auto& [display, value] : table) {
        if (value == stored) return display;
    }
    return table.front().first;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Handlers run inside Qt's event loop: nothing may escape them.
void guarded(const std::function<void()>& f) { report_failures(CALLBACK_FAILURE, f); }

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

// A slider of the basic and timing tabs.
struct SliderSpec {
    const char* key;  // config.json key of the setting it writes
    const char* title;
    const char* hint;
    double low;
    double high;
    int steps_per_unit;
    int decimals;  // stored value's decimals; -1: fraction cut off
    const char* label_prefix;
    const char* label_suffix;
    bool last_in_tab;
};

const SliderSpec BASIC_SLIDERS[] = {
    {"scaleFactor", "検出スケール (scaleFactor)", "大きいほど高速 (見逃し↑) / 1.05に近いほど高精度 (低速)", 1.05, 1.4,
     100, 2, "現在値: ", "", false},
    {"minNeighbors", "検出感度 (minNeighbors)", "小さいほど敏感 (誤検出↑) / 大きいほど厳格 (見逃し↑)", 1, 10, 1, -1,
     "現在値: ", "", false},
    {"minSize", "最小検出サイズ (minSize)", "顔が小さい場合は値を小さく、大きい場合は大きくする", 20, 150, 1, -1,
     "現在値: ", "", true},
};

const SliderSpec TIMING_SLIDERS[] = {
    {"confirmationTime", "人数変化の確定時間 (秒)", "短いほど敏感 / 長いほど誤検出に強い", 1.0, 10.0, 10, 1,
     "現在値: ", " 秒", false},
    {"notificationCooldown", "通知クールダウン (秒)", "一度通知後、次の通知を抑制する時間 (0で無効)", 0, 1800, 1, -1,
     "現在値: ", " 秒", false},
    {"detectionInterval", "検出間隔 (秒)", "短いほど高頻度 / 長いほどPC負荷が低い", 0.2, 3.0, 10, 1, "現在値: ",
     " 秒", true},
};

double setting_as_double(const SettingValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    if (const int* i = std::get_if<int>(&value)) return *i;
    return 0.0;
}

// The value label's text for the setting as it is stored now.
std::string slider_label_text(const SliderSpec& group) {
    const SettingInfo* info = find_setting(group.key);
    const SettingValue value = info->get();
    std::string shown;
    if (group.decimals < 0) {
        const int* i = std::get_if<int>(&value);
        shown = std::to_string(i ? *i : static_cast<int>(setting_as_double(value)));
        if (std::string_view(group.key) == "minSize") shown = "(" + shown + ", " + shown + ")";
    } else {
        shown = format_fixed(setting_as_double(value), group.decimals);
    }
    return std::string(group.label_prefix) + shown + group.label_suffix;
}

// A slider move: the setting takes `v` rounded or cut as it is stored, and
// the label shows what the rest of the program now sees.
void store_slider_value(const SliderSpec& group, double v) {
    const SettingInfo* info = find_setting(group.key);
    if (group.decimals < 0) {
        info->set(SettingValue(static_cast<int>(std::trunc(v))));
    } else {
        info->set(SettingValue(round_to_decimals(v, group.decimals)));
    }
}

// The threshold section serves the neural model chosen in the list: YuNet's
// own threshold for "YuNet", the DNN's otherwise (shown, disabled, for Haar).
std::atomic<double>& threshold_setting(const std::string& model) {
    return model == "YuNet" ? YUNET_CONFIDENCE : DNN_CONFIDENCE;
}

std::string threshold_title_text(const std::string& model) {
    return (model == "YuNet" ? std::string("YuNet") : std::string("DNN")) + "信頼度 (大きいほど厳格)";
}

// The line under the model list while the monitoring loop counts with the
// cascades in place of the chosen neural model.
std::string stand_in_text(const std::string& model) {
    return "※ " + model + "モデルが使えないため、現在はHaarで代わりに検出しています。設定画面を閉じると再び試します。";
}

std::string threshold_label_text(const std::string& model) {
    return "現在値: " + format_fixed(threshold_setting(model).load(), 2);
}

// What one opening of the window holds; none of it outlives the call.
struct WindowState {
    SettingsSnapshot backup_config;
    QPointer<SettingsDialog> settings_win;
    std::unique_ptr<LivePreview> preview;
    std::string camera_text;  // the camera list's text; apply and the switch parse it

    QCheckBox* motion_check = nullptr;
    QCheckBox* lock_check = nullptr;
    QSpinBox* lock_grace_spin = nullptr;
    QComboBox* camera_combo = nullptr;
    QComboBox* resolution_combo = nullptr;
    QComboBox* model_combo = nullptr;
    // Under the model list: the cascades stand in for the chosen model.
    QLabel* stand_in_label = nullptr;
    std::string stand_in_for;  // as the monitoring loop left it at opening
    QWidget* dnn_frame = nullptr;
    QLabel* threshold_title = nullptr;
    ScaledSlider* threshold_slider = nullptr;
    QLabel* threshold_label = nullptr;
    std::string threshold_model = "DNN";  // whose threshold the section shows and sets
    QLineEdit* webhook_entry = nullptr;
    QLabel* camera_label = nullptr;
};

void release_capture(WindowState& w) {
    if (w.preview) w.preview->release();
}

QFont bold_title_font() {
    QFont font;  // the application's default family
    font.setPointSize(10);
    font.setBold(true);
    return font;
}

// Adds `widget` to a top-to-bottom stack with fixed gaps above and below.
void stack(QVBoxLayout* layout, QWidget* widget, int above, int below, Qt::Alignment align = {}) {
    if (above > 0) layout->addSpacing(above);
    layout->addWidget(widget, 0, align);
    if (below > 0) layout->addSpacing(below);
}

QLabel* add_bold_title(QVBoxLayout* layout, const QString& text, const QString& name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setFont(bold_title_font());
    stack(layout, label, 0, 0, Qt::AlignLeft);
    return label;
}

QLabel* add_hint(QVBoxLayout* layout, const QString& text, const QString& name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    stack(layout, label, 0, 5, Qt::AlignLeft);
    return label;
}

QComboBox* add_list(QVBoxLayout* layout, const QString& name) {
    auto* combo = new QComboBox;
    combo->setObjectName(name);
    combo->setEditable(false);
    stack(layout, combo, 0, 15);
    return combo;
}

QWidget* make_tab_page(const QString& name, QVBoxLayout** layout) {
    auto* page = new QWidget;
    page->setObjectName(name);
    *layout = new QVBoxLayout(page);
    (*layout)->setContentsMargins(15, 15, 15, 15);
    (*layout)->setSpacing(0);
    return page;
}

void add_slider_group(QVBoxLayout* layout, const SliderSpec& group) {
    const QString key = QString::fromLatin1(group.key);
    add_bold_title(layout, QString::fromUtf8(group.title), key + "Title");
    add_hint(layout, QString::fromUtf8(group.hint), key + "Hint");

    auto* slider = new ScaledSlider(group.low, group.high, group.steps_per_unit);
    slider->setObjectName(key + "Slider");
    slider->set_position(setting_as_double(find_setting(group.key)->get()));
    stack(layout, slider, 0, 2);

    auto* label = new QLabel(qs(slider_label_text(group)));
    label->setObjectName(key + "Label");
    stack(layout, label, 0, group.last_in_tab ? 0 : 15, Qt::AlignLeft);

    // create_update_callback: bound to this slider's setting and label.
    QObject::connect(slider, &ScaledSlider::moved, label, [&group, label](double v) {
        guarded([&] {
            store_slider_value(group, v);
            label->setText(qs(slider_label_text(group)));
        });
    });
}

void on_camera_change(WindowState& w) {
    int new_index = 0;
    try {
        new_index = parse_camera_index(w.camera_text);
        w.preview->switch_camera(new_index);
    } catch (const std::exception& e) {
        print("カメラ切り替えエラー: " + std::string(e.what()));
        w.camera_label->setText(QStringLiteral("カメラ切り替えエラー"));
    }
}

void on_model_change(WindowState& w) {
    const std::string model = value_for_text(model_map(), w.model_combo->currentText().toStdString(), "Haar");
    const bool enabled = model == "DNN" || model == "YuNet";
    w.threshold_model = model == "YuNet" ? "YuNet" : "DNN";
    w.threshold_title->setText(qs(threshold_title_text(w.threshold_model)));
    w.threshold_slider->set_position(threshold_setting(w.threshold_model).load());
    w.threshold_label->setText(qs(threshold_label_text(w.threshold_model)));
    // Said while the list shows the model the cascades stand in for.
    const bool standing_in = !w.stand_in_for.empty() && model == w.stand_in_for;
    w.stand_in_label->setText(standing_in ? qs(stand_in_text(model)) : QString());
    w.stand_in_label->setVisible(standing_in);
    for (QWidget* child : w.dnn_frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->setEnabled(enabled);
    }
    // The preview marks what the chosen model counts.
    if (w.preview) w.preview->set_model(model);
}

void apply_and_save(WindowState& w) {
    // A new model takes effect at the monitoring loop's next detection pass,
    // which loads its network when needed: nothing to restart.
    const std::string new_model = value_for_text(model_map(), w.model_combo->currentText().toStdString(), "Haar");

    DISCORD_WEBHOOK_URL.set(w.webhook_entry->text().toStdString());
    CAMERA_RESOLUTION.set(value_for_text(resolution_map(), w.resolution_combo->currentText().toStdString(), "auto"));
    DETECTION_MODEL.set(new_model);
    USE_MOTION_DETECTION = w.motion_check->isChecked();
    ARM_ON_SCREEN_LOCK = w.lock_check->isChecked();
    LOCK_GRACE_SEC = w.lock_grace_spin->value();
    try {
        CAMERA_INDEX = parse_camera_index(w.camera_text);
    } catch (const std::exception&) {
        print("カメラインデックスの解析に失敗。デフォルトの0を使用します。");
        CAMERA_INDEX = 0;
    }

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

QWidget* build_basic_tab() {
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_tab_page("tabBasic", &layout);
    for (const SliderSpec& group : BASIC_SLIDERS) add_slider_group(layout, group);
    layout->addStretch(1);
    return page;
}

// The screen lock's two settings: the check box (disabled, with the reason,
// where the lock cannot be seen) and the grace time.
void add_lock_controls(QVBoxLayout* layout, WindowState& w) {
    auto* separator = new QFrame;
    separator->setObjectName("lockSeparator");
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    stack(layout, separator, 10, 5);

    w.lock_check = new QCheckBox(QStringLiteral("画面ロック中は不在監視を行う"));
    w.lock_check->setObjectName("armOnScreenLockCheck");
    w.lock_check->setChecked(ARM_ON_SCREEN_LOCK.load());
    stack(layout, w.lock_check, 0, 0, Qt::AlignLeft);
    add_hint(layout,
             QStringLiteral("画面ロックで不在監視を開始し、ロック解除で停止します (手動で選んだ監視はそのまま)"),
             "armOnScreenLockHint");
    SessionLockSource& source = session_lock();
    if (!source.available()) {
        w.lock_check->setEnabled(false);
        add_hint(layout, qs(source.unavailable_reason()), "lockUnavailableLabel");
    }

    auto* row = new QWidget;
    row->setObjectName("lockGraceRow");
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("ロック中の到着通知の猶予 (秒)"));
    label->setObjectName("lockGraceTitle");
    w.lock_grace_spin = new QSpinBox;
    w.lock_grace_spin->setObjectName("lockGraceSpin");
    w.lock_grace_spin->setRange(0, LOCK_GRACE_MAX_SEC);
    w.lock_grace_spin->setSuffix(QStringLiteral(" 秒"));
    w.lock_grace_spin->setValue(LOCK_GRACE_SEC.load());
    w.lock_grace_spin->setEnabled(source.available());
    row_layout->addWidget(label);
    row_layout->addWidget(w.lock_grace_spin);
    row_layout->addStretch(1);
    stack(layout, row, 0, 0);
    add_hint(layout, QStringLiteral("この時間内にロックが解除されたら、本人の帰宅として通知しません"),
             "lockGraceHint");
}

QWidget* build_timing_tab(WindowState& w) {
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_tab_page("tabTiming", &layout);
    for (const SliderSpec& group : TIMING_SLIDERS) add_slider_group(layout, group);
    add_lock_controls(layout, w);
    layout->addStretch(1);
    return page;
}

QWidget* build_performance_tab(WindowState& w) {
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_tab_page("tabPerformance", &layout);

    auto* separator = new QFrame;
    separator->setObjectName("performanceSeparator");
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    stack(layout, separator, 5, 5);

    w.motion_check = new QCheckBox(QStringLiteral("動き検出を有効にする (省電力・推奨)"));
    w.motion_check->setObjectName("motionCheck");
    w.motion_check->setChecked(USE_MOTION_DETECTION.load());
    stack(layout, w.motion_check, 0, 15, Qt::AlignLeft);

    const std::vector<std::string> available_cameras = find_available_cameras();
    add_bold_title(layout, QStringLiteral("カメラデバイス"), "cameraTitle");
    add_hint(layout, QStringLiteral("使用するWebカメラを選択します"), "cameraHint");
    w.camera_combo = add_list(layout, "cameraCombo");
    for (const std::string& text : available_cameras) w.camera_combo->addItem(qs(text));
    w.camera_text = "カメラ " + std::to_string(CAMERA_INDEX.load());
    if (available_cameras.empty()) {
        w.camera_text = NO_CAMERA_TEXT;
        w.camera_combo->setEnabled(false);
    }
    // A read-only list shows only its entries as its text; any other text is
    // shown as the placeholder with no entry chosen.
    const int entry = w.camera_combo->findText(qs(w.camera_text));
    w.camera_combo->setPlaceholderText(qs(w.camera_text));
    w.camera_combo->setCurrentIndex(entry);

    add_bold_title(layout, QStringLiteral("カメラ画質 (解像度)"), "resolutionTitle");
    add_hint(layout, QStringLiteral("PC負荷が高い場合は低解像度に設定"), "resolutionHint");
    w.resolution_combo = add_list(layout, "resolutionCombo");
    for (const auto& [display, stored] : resolution_map()) w.resolution_combo->addItem(qs(display));
    w.resolution_combo->setCurrentText(qs(text_for_value(resolution_map(), CAMERA_RESOLUTION.get())));

    add_bold_title(layout, QStringLiteral("検出モデル"), "modelTitle");
    add_hint(layout, QStringLiteral("Haar: 高速/標準, DNN: 高精度/高負荷, YuNet: 遠くの顔も検出/中負荷"), "modelHint");
    w.model_combo = add_list(layout, "modelCombo");
    for (const auto& [display, stored] : model_map()) w.model_combo->addItem(qs(display));
    w.model_combo->setCurrentText(qs(text_for_value(model_map(), DETECTION_MODEL.get())));
    w.stand_in_for = cascades_stand_in_for();
    w.stand_in_label = new QLabel;
    w.stand_in_label->setObjectName("modelStandInLabel");
    w.stand_in_label->setWordWrap(true);
    w.stand_in_label->setVisible(false);
    // Right under the list, above the list's gap.
    layout->insertWidget(layout->indexOf(w.model_combo) + 1, w.stand_in_label, 0, Qt::AlignLeft);

    w.dnn_frame = new QWidget;
    w.dnn_frame->setObjectName("dnnFrame");
    auto* dnn_layout = new QVBoxLayout(w.dnn_frame);
    dnn_layout->setContentsMargins(0, 0, 0, 0);
    dnn_layout->setSpacing(0);
    // Title, position and label follow the model list (on_model_change).
    w.threshold_title = add_bold_title(dnn_layout, qs(threshold_title_text("DNN")), "dnnConfTitle");
    auto* dnn_conf_slider = new ScaledSlider(0.2, 0.95, 100);
    dnn_conf_slider->setObjectName("dnnConfSlider");
    dnn_conf_slider->set_position(DNN_CONFIDENCE.load());
    stack(dnn_layout, dnn_conf_slider, 0, 2);
    w.threshold_slider = dnn_conf_slider;
    auto* dnn_conf_label = new QLabel(qs(threshold_label_text("DNN")));
    dnn_conf_label->setObjectName("dnnConfLabel");
    stack(dnn_layout, dnn_conf_label, 0, 0, Qt::AlignLeft);
    w.threshold_label = dnn_conf_label;
    // Its slot takes the tab's spare height; the section sits centred in it.
    layout->addWidget(w.dnn_frame, 1, Qt::AlignVCenter);

    // update_dnn_confidence, for the threshold of the neural model shown
    QObject::connect(dnn_conf_slider, &ScaledSlider::moved, dnn_conf_label, [&w, dnn_conf_label](double v) {
        guarded([&] {
            threshold_setting(w.threshold_model) = round_to_decimals(v, 2);
            dnn_conf_label->setText(qs(threshold_label_text(w.threshold_model)));
        });
    });
    QObject::connect(w.model_combo, &QComboBox::currentIndexChanged, w.dnn_frame,
                     [&w](int) { guarded([&] { on_model_change(w); }); });
    on_model_change(w);
    return page;
}

QWidget* build_discord_tab(WindowState& w) {
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_tab_page("tabDiscord", &layout);
    add_bold_title(layout, QStringLiteral("Discord Webhook URL"), "webhookTitle");
    add_hint(layout, QStringLiteral("空欄にするとDiscord通知は無効になります"), "webhookHint");

    auto* row = new QWidget;
    row->setObjectName("webhookRow");
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(0);
    w.webhook_entry = new QLineEdit(qs(DISCORD_WEBHOOK_URL.get()));
    w.webhook_entry->setObjectName("webhookEntry");
    // The URL is a secret: masked until the user edits the field, so that a
    // glance or a screenshot does not carry it away.
    w.webhook_entry->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    row_layout->addWidget(w.webhook_entry, 1);
    row_layout->addSpacing(5);
    auto* test_button = new QPushButton(QStringLiteral("テスト通知"));
    test_button->setObjectName("testButton");
    test_button->setAutoDefault(false);
    row_layout->addWidget(test_button);
    stack(layout, row, 0, 0);
    layout->addStretch(1);

    QLineEdit* entry = w.webhook_entry;
    QObject::connect(test_button, &QPushButton::clicked, entry, [entry] {
        guarded([&] { send_test_discord_notification(entry->text().toStdString()); });
    });
    return page;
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

void start_preview(WindowState& w) {
    w.preview = std::make_unique<LivePreview>(w.settings_win.data(), w.camera_label);
    w.preview->set_model(value_for_text(model_map(), w.model_combo->currentText().toStdString(), "Haar"));
    w.preview->start(CAMERA_INDEX.load());

    QObject::connect(w.camera_combo, &QComboBox::activated, w.camera_label, [&w](int entry) {
        guarded([&] {
            w.camera_text = w.camera_combo->itemText(entry).toStdString();
            on_camera_change(w);
        });
    });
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

    notebook->addTab(build_basic_tab(), QStringLiteral(" 基本設定 "));
    notebook->addTab(build_timing_tab(w), QStringLiteral(" タイミングと通知 "));
    notebook->addTab(build_performance_tab(w), QStringLiteral(" パフォーマンス "));
    notebook->addTab(build_discord_tab(w), QStringLiteral(" Discord連携 "));

    grid->addWidget(build_preview_column(w), 0, 1);
    start_preview(w);

    auto* button_frame = new QWidget;
    button_frame->setObjectName("buttonFrame");
    auto* button_layout = new QHBoxLayout(button_frame);
    button_layout->setContentsMargins(0, 10, 0, 0);
    auto* apply_button = new QPushButton(QStringLiteral("適用して閉じる"));
    apply_button->setObjectName("applyButton");
    apply_button->setAutoDefault(false);
    button_layout->addWidget(apply_button, 0, Qt::AlignHCenter);
    grid->addWidget(button_frame, 1, 0, 1, 2, Qt::AlignHCenter);
    QObject::connect(apply_button, &QPushButton::clicked, win, [&w] { guarded([&] { apply_and_save(w); }); });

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
}

}  // namespace kw
