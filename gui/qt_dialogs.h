#pragma once
// Message boxes and the integer prompt on Qt: window-modal objects parented to
// the current parent window (the hidden root, or a window that pushed itself),
// so the tray keeps working while one is open.

#include "core/platform.h"

class QWidget;

namespace kw {

class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* root) : root_(root) {}
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    std::optional<int> ask_integer(const std::string& title, const std::string& prompt, int initial,
                                   int min_value, int max_value) override;

private:
    QWidget* root_;
};

// While it lives, boxes shown through QtDialogs are parented to `window`.
class DialogParentScope {
public:
    explicit DialogParentScope(QWidget* window);
    ~DialogParentScope();

private:
    QWidget* previous_;
};

// A stand-alone modal error box, for the fatal path before any window exists.
void show_fatal_error_box(const std::string& title, const std::string& text);

// A stand-alone modal information box, shown before any window exists.
void show_standalone_info_box(const std::string& title, const std::string& text);

}  // namespace kw
