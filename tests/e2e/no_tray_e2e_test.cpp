// A desktop with no system tray at all (a bare X session, GNOME without its
// tray extension): the program shows a window of its own in the tray's place,
// and an X tray that comes up later takes over.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const char* const MISSING_LINE = "システムトレイが見つかりません。";

struct NoTraySession {
    fs::path artifacts = artifacts_dir_for_current_test();
    kw::test::HttpTestServer server;
    VirtualDesktop desktop{artifacts, /*with_tray=*/false};
    AppUnderTest app{"kestrelwatch-filecam", artifacts / "work"};
    bool start() {
        if (write_looped_video(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi", 3) <= 0) return false;
        app.write_config(config_with_webhook(server.url("/api/webhooks/7/no-tray-token")));
        app.start(desktop);
        return true;
    }
};

TEST(NoTrayE2E, AWindowTakesTheTraysPlaceItsButtonsWorkAndClosingItAsksWhetherToQuit) {
    NoTraySession s;
    const auto started = SteadyClock::now();
    ASSERT_TRUE(s.start());
    const std::string window = s.desktop.wait_for_window("Kestrelwatch", 15s);
    ASSERT_FALSE(window.empty()) << s.app.log();
    EXPECT_LT(SteadyClock::now() - started, 15s);
    EXPECT_TRUE(s.app.wait_for_log(MISSING_LINE, 2s)) << s.app.log();
    s.desktop.screenshot("no-tray-window");

    // The first mode button has the focus: the menu's own action runs.
    s.desktop.key_to_window(window, "space");
    EXPECT_TRUE(s.app.wait_for_log("'absence' モードで監視を開始します。", 10s)) << s.app.log();

    // Closing asks; "いいえ" keeps the program and its window.
    s.desktop.close_window(window);
    std::string box = s.desktop.wait_for_window("終了の確認", 10s);
    ASSERT_FALSE(box.empty()) << s.app.log();
    s.desktop.screenshot("quit-question");
    s.desktop.key_to_window(box, "n");
    EXPECT_TRUE(s.desktop.wait_window_gone("終了の確認", 10s));
    EXPECT_TRUE(s.app.running());
    EXPECT_FALSE(s.desktop.find_windows("Kestrelwatch").empty());

    // "はい" ends it as 終了 does.
    s.desktop.close_window(window);
    box = s.desktop.wait_for_window("終了の確認", 10s);
    ASSERT_FALSE(box.empty()) << s.app.log();
    s.desktop.key_to_window(box, "y");
    EXPECT_EQ(s.app.wait_exit(10s), 0) << s.app.log();
    EXPECT_TRUE(s.app.wait_for_log("アプリケーションを終了します。", 1s)) << s.app.log();
    EXPECT_EQ(s.app.log().find("no-tray-token"), std::string::npos);
}

TEST(NoTrayE2E, AnXTrayThatComesUpLaterTakesOverFromTheWindow) {
    NoTraySession s;
    ASSERT_TRUE(s.start());
    ASSERT_FALSE(s.desktop.wait_for_window("Kestrelwatch", 15s).empty()) << s.app.log();
    ASSERT_TRUE(s.desktop.start_tray());
    EXPECT_TRUE(s.desktop.tray_icon_centre(20s).has_value()) << s.app.log();
    EXPECT_TRUE(s.desktop.wait_window_gone("Kestrelwatch", 10s)) << s.app.log();
    EXPECT_TRUE(s.app.wait_for_log("システムトレイが見つかりました。トレイアイコンに切り替えます。", 5s)) << s.app.log();
    // The icon's menu works as on any desktop.
    ASSERT_TRUE(s.desktop.choose_tray_item(7));
    EXPECT_EQ(s.app.wait_exit(15s), 0) << s.app.log();
}

}  // namespace
}  // namespace kw::e2e
