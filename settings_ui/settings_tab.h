#pragma once
// A page of the settings window and the controls its pages are built from.
// Every control carries an objectName so tests can find it.

#include <QMargins>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kw {

// One tab of the settings window. The constructor builds the controls and
// shows the settings as they are now; apply() writes them back. Sliders write
// their setting as they move (cancel restores the settings saved at opening),
// so a tab of sliders only has nothing left to apply.
class SettingsTab : public QWidget {
public:
    // `name` is the page's objectName ("tabBasic").
    explicit SettingsTab(const QString& name);

    // What keeps the window from applying, in the user's words, one problem a
    // line; empty when the tab's controls may be applied as they stand.
    virtual QString validation_problem() const { return {}; }

    // Writes the controls that do not write on change into the settings.
    virtual void apply() {}

protected:
    QVBoxLayout* layout() const { return layout_; }

private:
    QVBoxLayout* layout_;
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

// Title, hint, slider and value label of `group` at the end of `layout`; the
// slider writes the setting as it moves and the label shows what is stored.
void add_slider_group(QVBoxLayout* layout, const SliderSpec& group);

// Adds `widget` to a top-to-bottom stack with fixed gaps above and below.
void stack(QVBoxLayout* layout, QWidget* widget, int above, int below, Qt::Alignment align = {});

QFont bold_title_font();
QLabel* add_bold_title(QVBoxLayout* layout, const QString& text, const QString& name);
QLabel* add_hint(QVBoxLayout* layout, const QString& text, const QString& name);
// A read-only list with the gap below it.
QComboBox* add_list(QVBoxLayout* layout, const QString& name);
// A widget named `name` for a left-to-right row, with `margins` round it; its
// layout in `row_layout`.
QWidget* new_row(const QString& name, QHBoxLayout** row_layout, const QMargins& margins = {});
// A push button that Enter does not press on its own (the windows' fields
// take Enter as typing done).
QPushButton* new_button(const QString& text, const QString& name);
// A sunken horizontal line between `above` and `below` pixels of gap.
void add_separator(QVBoxLayout* layout, const QString& name, int above, int below);

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// Handlers run inside Qt's event loop: nothing may escape them.
void guarded(const std::function<void()>& f);

}  // namespace kw
