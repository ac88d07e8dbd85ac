#pragma once

#include "settings_ui/settings_tab.h"

class QLineEdit;

namespace kw {

// Discord連携: the webhook URL, masked, and the test post.
class DiscordTab : public SettingsTab {
public:
    DiscordTab();
    void apply() override;

private:
    QLineEdit* webhook_entry_ = nullptr;
};

}  // namespace kw
