/*
 * Builds the settings pages' shared controls and ties sliders to stored settings. A slider move is
 * rounded or cut, stored through the setting's own setter, then read back for the label, so the
 * label shows the stored value and not the knob's. The layout helpers append to the end of the
 * layout they are given, which makes call order the order on screen.
 */
#include "settings_ui/settings_tab.h"

#include "core/log.h"
#include "config/settings.h"
#include "settings_ui/scaled_slider.h"
#include "settings_ui/settings_window.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <string_view>

namespace kw {
namespace {

// Whole-number settings are widened so that one slider can show either kind; a value of another
// type gives 0.0.
double setting_as_double(const SettingValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    if (const int* i = std::get_if<int>(&value)) return *i;
    return 0.0;
}

// The value label's text for the setting as it is stored now.
std::string slider_label_text(const SliderSpec& group) {
    // The key must name a known setting, as the result is used without a null check here and in
    // store_slider_value().
    const SettingInfo* info = find_setting(group.key);
    const SettingValue value = info->get();
    std::string shown;
    if (group.decimals < 0) {
        const int* i = std::get_if<int>(&value);
        shown = std::to_string(i ? *i : static_cast<int>(setting_as_double(value)));
        // This setting holds one number but is shown as a width and height pair: 30 reads "(30,
        // 30)".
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
    // Negative decimals mark a whole-number setting, cut towards zero: 12.9 is stored as 12. With
    // two decimals, 0.456 is stored as 0.46.
    if (group.decimals < 0) {
        info->set(SettingValue(static_cast<int>(std::trunc(v))));
    } else {
        info->set(SettingValue(round_to_decimals(v, group.decimals)));
    }
}

}  // namespace

// Passing `this` installs the layout on the page, so widgets added to it later become the page's
// children and are deleted with it.
SettingsTab::SettingsTab(const QString& name) : layout_(new QVBoxLayout(this)) {
    setObjectName(name);
    layout_->setContentsMargins(15, 15, 15, 15);
    layout_->setSpacing(0);
}

void guarded(const std::function<void()>& f) { report_failures(CALLBACK_FAILURE, f); }

QFont bold_title_font() {
    QFont font;  // the application's default family
    font.setPointSize(10);
    font.setBold(true);
    return font;
}

void stack(QVBoxLayout* layout, QWidget* widget, int above, int below, Qt::Alignment align) {
    // A gap of zero adds no spacer item at all, so the layout holds just the widget.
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

QWidget* new_row(const QString& name, QHBoxLayout** row_layout, const QMargins& margins) {
    auto* row = new QWidget;
    row->setObjectName(name);
    *row_layout = new QHBoxLayout(row);
    (*row_layout)->setContentsMargins(margins);
    return row;
}

QPushButton* new_button(const QString& text, const QString& name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

void add_separator(QVBoxLayout* layout, const QString& name, int above, int below) {
    auto* separator = new QFrame;
    separator->setObjectName(name);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    stack(layout, separator, above, below);
}

// The move handler keeps a reference to `group`, not a copy, so the spec must outlive the slider;
// a temporary would dangle at the first move.
void add_slider_group(QVBoxLayout* layout, const SliderSpec& group) {
    const QString key = QString::fromLatin1(group.key);
    add_bold_title(layout, QString::fromUtf8(group.title), key + "Title");
    add_hint(layout, QString::fromUtf8(group.hint), key + "Hint");

    auto* slider = new ScaledSlider(group.low, group.high, group.steps_per_unit);
    slider->setObjectName(key + "Slider");
    // set_position() reports no move, so opening the window leaves the setting as stored even when
    // the knob lands on a nearby step.
    slider->set_position(setting_as_double(find_setting(group.key)->get()));
    stack(layout, slider, 0, 2);

    auto* label = new QLabel(qs(slider_label_text(group)));
    label->setObjectName(key + "Label");
    stack(layout, label, 0, group.last_in_tab ? 0 : 15, Qt::AlignLeft);

    // Bound to this slider's setting and label.
    QObject::connect(slider, &ScaledSlider::moved, label, [&group, label](double v) {
        guarded([&] {
            store_slider_value(group, v);
            // Runs after the store, because the text is read from the setting; the other order
            // would show the previous value.
            label->setText(qs(slider_label_text(group)));
        });
    });
}

}  // namespace kw
