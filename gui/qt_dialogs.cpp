#include "gui/qt_dialogs.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>

namespace kw {
namespace {

QPointer<QWidget> g_parent;

QWidget* current_parent(QWidget* root) { return g_parent ? g_parent.data() : root; }

void run_box(QWidget* parent, QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok, parent);
    box.setObjectName("messageBox");
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

}  // namespace

void QtDialogs::show_info(const std::string& title, const std::string& text) {
    run_box(current_parent(root_), QMessageBox::Information, title, text);
}

void QtDialogs::show_error(const std::string& title, const std::string& text) {
    run_box(current_parent(root_), QMessageBox::Critical, title, text);
}

std::optional<int> QtDialogs::ask_integer(const std::string& title, const std::string& prompt, int initial,
                                          int min_value, int max_value) {
    QInputDialog dialog(current_parent(root_));
    dialog.setObjectName("integerPrompt");
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.setLabelText(QString::fromStdString(prompt));
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setIntRange(min_value, max_value);
    dialog.setIntValue(initial);
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.intValue();
}

DialogParentScope::DialogParentScope(QWidget* window) : previous_(g_parent.data()) { g_parent = window; }

DialogParentScope::~DialogParentScope() { g_parent = previous_; }

void show_fatal_error_box(const std::string& title, const std::string& text) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setObjectName("fatalErrorBox");
    box.exec();
}

void show_standalone_info_box(const std::string& title, const std::string& text) {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
}

}  // namespace kw
