/*
 * Runs the program on a virtual desktop and checks its first start, its tray modes, a normal quit
 * and two ends of a start that fails. Each test makes its own E2ESession and calls app.start
 * directly, with no camera video or config prepared, so the program writes its default config
 * itself. It is a separate process, so steps wait for a log line, window or exit before judging
 * files, pixels or status.
 */
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

TEST(Foundation, StartsShowsTheTrayMenuSwitchesModesAndQuits) {
    E2ESession session("kestrelwatch");
    auto& [artifacts, server, desktop, app] = session;
    app.start(desktop);

    ASSERT_TRUE(app.wait_for_log("--- ログ記録開始: ", 20s)) << app.log();
    const auto lines = app.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "") << "the banner follows an empty line";
    EXPECT_EQ(lines[1].rfind("--- ログ記録開始: ", 0), 0u);
    // The default config is written after the banner; its line says when.
    ASSERT_TRUE(app.wait_for_log("設定を保存しました。", 20s)) << app.log();
    EXPECT_EQ(kw::test::read_file(app.workdir() / "config.json"), kw::test::DEFAULT_CONFIG_TEXT);

    // This one position serves all three colour checks, so the icon has to stay where it docked.
    const auto centre = desktop.tray_icon_centre(20s);
    ASSERT_TRUE(centre) << "the tray icon never docked";
    EXPECT_FALSE(icon_looks_on(tray_icon_colour(desktop.screenshot("01-started"), *centre)));

    ASSERT_TRUE(desktop.open_tray_menu());
    desktop.screenshot("02-menu");
    desktop.key("Escape");
    std::this_thread::sleep_for(300ms);

    ASSERT_TRUE(desktop.choose_tray_item(1));
    EXPECT_TRUE(app.wait_for_log("'absence' モードで監視を開始します。", 10s)) << app.log();
    // The log line does not prove that the icon has been redrawn, so the screenshot waits a little
    // longer.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(icon_looks_on(tray_icon_colour(desktop.screenshot("03-absence"), *centre)));

    ASSERT_TRUE(desktop.choose_tray_item(3));
    EXPECT_TRUE(app.wait_for_log("監視を停止しました。", 10s)) << app.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(icon_looks_on(tray_icon_colour(desktop.screenshot("04-stopped"), *centre)));

    ASSERT_EQ(session.quit(), 0) << "the program did not end well after 終了";
    const auto final_lines = app.log_lines();
    // log_lines gives the text without its time, so the whole line can be compared. The check for
    // end must come before ++it, which may not step past it.
    auto it = std::find(final_lines.begin(), final_lines.end(), "アプリケーションを終了します。");
    ASSERT_NE(it, final_lines.end()) << app.log();
    for (++it; it != final_lines.end(); ++it) EXPECT_TRUE(is_monitoring_thread_line(*it)) << *it;

    // Every line after the banner carries its time, in the log and on
    // standard output alike (Qt's own lines included).
    for (const std::string& text : {app.log(), app.output()}) {
        const std::string run = latest_run(text);
        // Drops the rest of the banner line. Without a newline, npos + 1 wraps to 0 and the whole
        // text is checked.
        std::istringstream in(run.substr(run.find('\n') + 1));
        int lines = 0;
        for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(kw::test::has_log_time(line)) << line;
        // An empty run would pass the loop above without one check; the minimum makes it fail.
        EXPECT_GE(lines, 5) << run;
    }
}

TEST(Foundation, MissingTrayImageShowsTheFatalBoxAndExitsWithOne) {
    E2ESession session("kestrelwatch");
    auto& [artifacts, server, desktop, app] = session;
    // Has to be gone before the start, since the missing image is what brings up the fatal box.
    fs::remove(app.resources() / "icon_on.png");
    app.start(desktop);

    const std::string box = desktop.wait_for_window("致命的なエラー", 20s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("fatal-box");
    EXPECT_FALSE(desktop.tray_icon_centre(500ms)) << "no tray icon on the fatal path";
    desktop.key_to_window(box, "Return");
    const auto status = app.wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string log = app.log();
    EXPECT_NE(log.find("リソース初期化エラー: "), std::string::npos) << log;
    EXPECT_NE(log.find("--- ログ記録開始: "), std::string::npos);
    EXPECT_TRUE(fs::exists(app.workdir() / "config.json"));
}

// A logout's SIGTERM while the fatal box is up ends the program at once, as
// it would the running program, not once someone closes the box.
TEST(Foundation, SigtermWhileTheFatalBoxIsUpEndsTheProgram) {
    E2ESession session("kestrelwatch");
    auto& [artifacts, server, desktop, app] = session;
    fs::remove(app.resources() / "icon_on.png");
    app.start(desktop);
    ASSERT_FALSE(desktop.wait_for_window("致命的なエラー", 20s).empty()) << app.log();
    // No key is sent to the box, so the exit comes from the signal. The status is still the failed
    // start's 1, not the 0 of a SIGTERM in normal running.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    const auto status = app.wait_exit(5s);
    ASSERT_TRUE(status) << "still running with the box up" << app.log();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(app.log().find("終了要求(SIGTERM)を受け取りました。"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace kw::e2e
