#pragma once
// A ヘルプ button of any window, pressed through the guide's seam: the shipped
// page is handed to a fake desktop (no browser starts); a missing page or a
// desktop that takes nothing is said in an error box titled ヘルプ.
#include "core/resources.h"
#include "gui/user_guide.h"
#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kw::test {

// Runs `press` (which presses the button) once for each case, with the program
// in `exe_dir`, and checks what reached the desktop and the boxes shown.
inline void check_guide_button(const FakeDialogs& dialogs, const std::filesystem::path& exe_dir,
                               const std::function<void()>& press) {
    std::filesystem::create_directories(exe_dir);
    set_executable_dir_for_tests(exe_dir);
    const struct Case {
        const char* name;
        bool page_ships;
        bool desktop_takes_it;
        std::vector<std::string> boxes;
    } cases[] = {
        {"the page opens", true, true, {}},
        {"no page beside the program", false, true, {"ヘルプ"}},
        {"no handler for the page", true, false, {"ヘルプ"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(exe_dir / GUIDE_PAGE_FILE);
        if (c.page_ships) std::ofstream(exe_dir / GUIDE_PAGE_FILE) << "<html></html>";
        std::vector<QUrl> asked;
        install_url_opener([&](const QUrl& url) {
            asked.push_back(url);
            return c.desktop_takes_it;
        });
        const size_t boxes_before = dialogs.shown().size();
        press();
        if (c.page_ships) {
            EXPECT_EQ(asked.size(), 1u);
            if (!asked.empty()) {
                EXPECT_TRUE(asked[0].isLocalFile());
                EXPECT_EQ(std::filesystem::path(asked[0].toLocalFile().toStdU16String()), exe_dir / GUIDE_PAGE_FILE);
            }
        } else {
            EXPECT_TRUE(asked.empty());
        }
        std::vector<std::string> titles;
        const auto shown = dialogs.shown();
        for (size_t i = boxes_before; i < shown.size(); ++i) titles.push_back(shown[i].title);
        EXPECT_EQ(titles, c.boxes);
    }
    install_url_opener({});
    set_executable_dir_for_tests("");
}

}  // namespace kw::test
