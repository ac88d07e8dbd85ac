#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

const std::string BANNER = "--- ログ記録開始: ";

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

TEST(SingleInstanceE2E, ASecondStartInTheSameFolderShowsOneBoxAndLeavesTheFirstAlone) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    app.write_config(config_with_webhook(server.url()));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("'absence' モードで監視を開始します。", 10s)) << app.log();
    const std::string config_before = kw::test::read_file(app.workdir() / "config.json");

    auto second = app.start_another(desktop, "second-stdout.txt");
    const std::string box = desktop.wait_for_window("^監視アプリ$", 20s);
    ASSERT_FALSE(box.empty()) << "no box from the second start";
    EXPECT_EQ(desktop.find_windows("^監視アプリ$").size(), 1u);
    desktop.screenshot("second-start-box");
    desktop.key_to_window(box, "Return");
    const auto status = second->wait_exit(10s);
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_EQ(*status, 0);

    EXPECT_TRUE(app.running()) << "the first program ended";
    const std::string log = app.log();
    EXPECT_EQ(count_of(log, BANNER), 1u) << log;
    EXPECT_EQ(kw::test::read_file(app.workdir() / "config.json"), config_before);
    // The first one still answers its menu and quits normally.
    EXPECT_EQ(session.quit(), 0);
}

TEST(SingleInstanceE2E, ALockLeftByACrashedRunDoesNotBlockTheNextStart) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    app.write_config(config_with_webhook(server.url()));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(fs::exists(app.workdir() / "kestrelwatch.lock"));
    ::kill(app.pid(), SIGKILL);
    ASSERT_TRUE(app.wait_exit(10s));
    ASSERT_TRUE(fs::exists(app.workdir() / "kestrelwatch.lock")) << "a crash leaves its lock behind";

    auto next = app.start_another(desktop, "next-stdout.txt");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (count_of(app.log(), BANNER) < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(count_of(app.log(), BANNER), 2u) << app.log();
    ASSERT_TRUE(desktop.tray_icon_centre(20s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(desktop.find_windows("^監視アプリ$").empty());
    ASSERT_TRUE(desktop.choose_tray_item(7));
    const auto status = next->wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(app.workdir() / "kestrelwatch.lock")) << "a normal exit removes its lock";
}

}  // namespace
}  // namespace kw::e2e
