#include "gui/user_guide.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/resources.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <utility>

namespace kw {
namespace {

std::function<bool(const QUrl&)>& url_opener() {
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

const char* const HELP_TITLE = "ヘルプ";

}  // namespace

void install_url_opener(std::function<bool(const QUrl&)> opener) { url_opener() = std::move(opener); }

void open_user_guide() {
    const std::filesystem::path page = guide_page_path();
    if (page.empty()) {
        print(std::string("利用ガイドが見つかりません: ") + GUIDE_PAGE_FILE);
        dialogs().show_error(HELP_TITLE, std::string("利用ガイド(") + GUIDE_PAGE_FILE +
                                             ")が見つかりません。\nKestrelwatchをインストールし直してください。");
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path_text(page)));
    const bool taken = url_opener() ? url_opener()(url) : QDesktopServices::openUrl(url);
    if (!taken) {
        print("利用ガイドをブラウザーで開けませんでした: " + path_text(page));
        dialogs().show_error(HELP_TITLE, "利用ガイドをブラウザーで開けませんでした。\n次のファイルをブラウザーで開いてください。\n" +
                                             path_text(page));
    }
}

}  // namespace kw
