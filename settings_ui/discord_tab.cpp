#include "settings_ui/discord_tab.h"

#include "config/settings.h"
#include "discord/webhook.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kw {

DiscordTab::DiscordTab() : SettingsTab("tabDiscord") {
    add_bold_title(layout(), QStringLiteral("Discord Webhook URL"), "webhookTitle");
    add_hint(layout(), QStringLiteral("空欄にするとDiscord通知は無効になります"), "webhookHint");

    auto* row = new QWidget;
    row->setObjectName("webhookRow");
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(0);
    webhook_entry_ = new QLineEdit(qs(DISCORD_WEBHOOK_URL.get()));
    webhook_entry_->setObjectName("webhookEntry");
    // The URL is a secret: masked until the user edits the field, so that a
    // glance or a screenshot does not carry it away.
    webhook_entry_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    row_layout->addWidget(webhook_entry_, 1);
    row_layout->addSpacing(5);
    auto* test_button = new QPushButton(QStringLiteral("テスト通知"));
    test_button->setObjectName("testButton");
    test_button->setAutoDefault(false);
    row_layout->addWidget(test_button);
    stack(layout(), row, 0, 0);
    layout()->addStretch(1);

    QLineEdit* entry = webhook_entry_;
    QObject::connect(test_button, &QPushButton::clicked, entry, [entry] {
        guarded([&] { send_test_discord_notification(entry->text().toStdString()); });
    });
}

void DiscordTab::apply() { DISCORD_WEBHOOK_URL.set(trimmed_webhook_url(webhook_entry_->text().toStdString())); }

}  // namespace kw
