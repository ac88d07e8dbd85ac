#pragma once
// The user's guide page, opened in the user's browser from the program's
// windows (the settings window's ヘルプ button).

#include <functional>

class QUrl;

namespace kw {

// Opens the shipped guide page (guide_page_path()) with the desktop's handler
// for a local file, normally the browser. When the page is missing or nothing
// takes it, says so in an error box and a log line. UI thread.
void open_user_guide();

// Test hook: what hands a URL to the desktop; returns whether it was taken.
// An empty function restores QDesktopServices::openUrl.
void install_url_opener(std::function<bool(const QUrl&)> opener);

}  // namespace kw
