#pragma once

#include "settings_ui/settings_tab.h"

class QLabel;
class QLineEdit;

namespace kw {

// Discord連携: the webhook URL, masked, and the test post; under them, the
// last time Discord refused the webhook in the field, with what to do.
class DiscordTab : public SettingsTab {
public:
    DiscordTab();
    void apply() override;

private:
    void show_refusal();

    QLineEdit* webhook_entry_ = nullptr;
    QLabel* refusal_label_ = nullptr;
};

// The line under the URL for a refusal recorded for `url`; "" when none is.
std::string refusal_line_for(const std::string& url);

}  // namespace kw
