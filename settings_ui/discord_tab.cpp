#include "settings_ui/discord_tab.h"

#include "config/settings.h"
#include "core/platform.h"
#include "discord/webhook.h"
#include "discord/webhook_refusal.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kw {

DiscordTab::DiscordTab() : SettingsTab("tabDiscord") {
    add_bold_title(layout(), QStringLiteral("Discord Webhook URL"), "webhookTitle");
    add_hint(layout(), QStringLiteral("空欄にするとDiscord通知は無効になります"), "webhookHint");

    QHBoxLayout* row_layout = nullptr;
    QWidget* row = new_row("webhookRow", &row_layout);
    row_layout->setSpacing(0);
    webhook_entry_ = new QLineEdit(qs(DISCORD_WEBHOOK_URL.get()));
    webhook_entry_->setObjectName("webhookEntry");
    // The URL is a secret: masked until the user edits the field, so that a
    // glance or a screenshot does not carry it away.
    webhook_entry_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    row_layout->addWidget(webhook_entry_, 1);
    row_layout->addSpacing(5);
    QPushButton* test_button = new_button(QStringLiteral("テスト通知"), "testButton");
    row_layout->addWidget(test_button);
    stack(layout(), row, 0, 0);
    refusal_label_ = new QLabel;
    refusal_label_->setObjectName("webhookRefusal");
    refusal_label_->setWordWrap(true);
    stack(layout(), refusal_label_, 5, 0);
    layout()->addStretch(1);
    show_refusal();

    QLineEdit* entry = webhook_entry_;
    QObject::connect(test_button, &QPushButton::clicked, entry, [this, entry] {
        guarded([&] { send_test_discord_notification(entry->text().toStdString()); });
        show_refusal();
    });
    QObject::connect(entry, &QLineEdit::textChanged, entry, [this] { show_refusal(); });
}

std::string refusal_line_for(const std::string& url) {
    const std::optional<RefusalRecord> r = refusal_for(url);
    if (!r) return "";
    std::string answer = "HTTP " + std::to_string(r->status);
    if (r->code) answer += "、コード " + std::to_string(*r->code);
    return "前回の送信はDiscordに拒否されました(" + format_local_time(r->at, "%Y-%m-%d %H:%M:%S") + "、" + answer +
           ")。" + refusal_explanation(r->kind);
}

void DiscordTab::show_refusal() {
    const std::string line = refusal_line_for(webhook_entry_->text().toStdString());
    refusal_label_->setText(qs(line));
    refusal_label_->setVisible(!line.empty());
}

void DiscordTab::apply() { DISCORD_WEBHOOK_URL.set(trimmed_webhook_url(webhook_entry_->text().toStdString())); }

}  // namespace kw
