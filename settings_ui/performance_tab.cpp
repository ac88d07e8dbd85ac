#include "settings_ui/performance_tab.h"

#include "core/log.h"
#include "config/settings.h"
#include "settings_ui/camera_discovery.h"
#include "settings_ui/scaled_slider.h"
#include "settings_ui/settings_window.h"
#include "vision/counter_choice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include <atomic>
#include <utility>
#include <vector>

namespace kw {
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
        {"人物 (顔と全身)", "People"},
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

// The threshold section serves the neural model chosen in the list: YuNet's
// own threshold for "YuNet", the person detector's for "People" (its faces
// keep YuNet's), the DNN's otherwise (shown, disabled, for Haar).
std::atomic<double>& threshold_setting(const std::string& model) {
    if (model == "YuNet") return YUNET_CONFIDENCE;
    if (model == "People") return PERSON_CONFIDENCE;
    return DNN_CONFIDENCE;
}

std::string threshold_title_text(const std::string& model) {
    if (model == "People") return "人物検出信頼度 (大きいほど厳格)";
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

}  // namespace

PerformanceTab::PerformanceTab() : SettingsTab("tabPerformance") {
    add_separator(layout(), "performanceSeparator", 5, 5);

    motion_check_ = new QCheckBox(QStringLiteral("動き検出を有効にする (省電力・推奨)"));
    motion_check_->setObjectName("motionCheck");
    motion_check_->setChecked(USE_MOTION_DETECTION.load());
    stack(layout(), motion_check_, 0, 15, Qt::AlignLeft);

    add_camera_controls();
    add_model_controls();
}

std::string PerformanceTab::chosen_model() const {
    return value_for_text(model_map(), model_combo_->currentText().toStdString(), "Haar");
}

void PerformanceTab::apply() {
    // A new model takes effect at the monitoring loop's next detection pass,
    // which loads its network when needed: nothing to restart.
    CAMERA_RESOLUTION.set(value_for_text(resolution_map(), resolution_combo_->currentText().toStdString(), "auto"));
    DETECTION_MODEL.set(chosen_model());
    USE_MOTION_DETECTION = motion_check_->isChecked();
    try {
        CAMERA_INDEX = parse_camera_index(camera_text_);
    } catch (const std::exception&) {
        print("カメラインデックスの解析に失敗。デフォルトの0を使用します。");
        CAMERA_INDEX = 0;
    }
}

void PerformanceTab::add_camera_controls() {
    QVBoxLayout* layout = this->layout();
    const std::vector<std::string> available_cameras = find_available_cameras();
    add_bold_title(layout, QStringLiteral("カメラデバイス"), "cameraTitle");
    add_hint(layout, QStringLiteral("使用するWebカメラを選択します"), "cameraHint");
    camera_combo_ = add_list(layout, "cameraCombo");
    for (const std::string& text : available_cameras) camera_combo_->addItem(qs(text));
    camera_text_ = "カメラ " + std::to_string(CAMERA_INDEX.load());
    if (available_cameras.empty()) {
        camera_text_ = NO_CAMERA_TEXT;
        camera_combo_->setEnabled(false);
    }
    // A read-only list shows only its entries as its text; any other text is
    // shown as the placeholder with no entry chosen.
    const int entry = camera_combo_->findText(qs(camera_text_));
    camera_combo_->setPlaceholderText(qs(camera_text_));
    camera_combo_->setCurrentIndex(entry);
    QObject::connect(camera_combo_, &QComboBox::activated, this, [this](int picked) {
        guarded([&] {
            camera_text_ = camera_combo_->itemText(picked).toStdString();
            if (on_camera_chosen) on_camera_chosen();
        });
    });

    add_bold_title(layout, QStringLiteral("カメラ画質 (解像度)"), "resolutionTitle");
    add_hint(layout, QStringLiteral("PC負荷が高い場合は低解像度に設定"), "resolutionHint");
    resolution_combo_ = add_list(layout, "resolutionCombo");
    for (const auto& [display, stored] : resolution_map()) resolution_combo_->addItem(qs(display));
    resolution_combo_->setCurrentText(qs(text_for_value(resolution_map(), CAMERA_RESOLUTION.get())));
}

void PerformanceTab::add_model_controls() {
    QVBoxLayout* layout = this->layout();
    add_bold_title(layout, QStringLiteral("検出モデル"), "modelTitle");
    add_hint(layout,
             QStringLiteral("Haar: 高速/標準, DNN: 高精度/高負荷, YuNet: 遠くの顔も検出/中負荷,\n"
                            "人物: 顔が見えない人も検出/顔が見えないとき高負荷"),
             "modelHint");
    model_combo_ = add_list(layout, "modelCombo");
    for (const auto& [display, stored] : model_map()) model_combo_->addItem(qs(display));
    model_combo_->setCurrentText(qs(text_for_value(model_map(), DETECTION_MODEL.get())));
    stand_in_for_ = cascades_stand_in_for();
    stand_in_label_ = new QLabel;
    stand_in_label_->setObjectName("modelStandInLabel");
    stand_in_label_->setWordWrap(true);
    stand_in_label_->setVisible(false);
    // Right under the list, above the list's gap.
    layout->insertWidget(layout->indexOf(model_combo_) + 1, stand_in_label_, 0, Qt::AlignLeft);

    dnn_frame_ = new QWidget;
    dnn_frame_->setObjectName("dnnFrame");
    auto* dnn_layout = new QVBoxLayout(dnn_frame_);
    dnn_layout->setContentsMargins(0, 0, 0, 0);
    dnn_layout->setSpacing(0);
    // Title, position and label follow the model list (model_changed).
    threshold_title_ = add_bold_title(dnn_layout, qs(threshold_title_text("DNN")), "dnnConfTitle");
    threshold_slider_ = new ScaledSlider(0.2, 0.95, 100);
    threshold_slider_->setObjectName("dnnConfSlider");
    threshold_slider_->set_position(DNN_CONFIDENCE.load());
    stack(dnn_layout, threshold_slider_, 0, 2);
    threshold_label_ = new QLabel(qs(threshold_label_text("DNN")));
    threshold_label_->setObjectName("dnnConfLabel");
    stack(dnn_layout, threshold_label_, 0, 0, Qt::AlignLeft);
    // Its slot takes the tab's spare height; the section sits centred in it.
    layout->addWidget(dnn_frame_, 1, Qt::AlignVCenter);

    // For the threshold of the neural model shown.
    QObject::connect(threshold_slider_, &ScaledSlider::moved, threshold_label_, [this](double v) {
        guarded([&] {
            threshold_setting(threshold_model_) = round_to_decimals(v, 2);
            threshold_label_->setText(qs(threshold_label_text(threshold_model_)));
        });
    });
    QObject::connect(model_combo_, &QComboBox::currentIndexChanged, dnn_frame_,
                     [this](int) { guarded([&] { model_changed(); }); });
    model_changed();
}

void PerformanceTab::model_changed() {
    const std::string model = chosen_model();
    const bool enabled = is_neural_model(model);
    threshold_model_ = enabled ? model : "DNN";
    threshold_title_->setText(qs(threshold_title_text(threshold_model_)));
    threshold_slider_->set_position(threshold_setting(threshold_model_).load());
    threshold_label_->setText(qs(threshold_label_text(threshold_model_)));
    // Said while the list shows the model the cascades stand in for.
    const bool standing_in = !stand_in_for_.empty() && model == stand_in_for_;
    stand_in_label_->setText(standing_in ? qs(stand_in_text(model)) : QString());
    stand_in_label_->setVisible(standing_in);
    for (QWidget* child : dnn_frame_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->setEnabled(enabled);
    }
    // The preview marks what the chosen model counts.
    if (on_model_chosen) on_model_chosen(model);
}

}  // namespace kw
