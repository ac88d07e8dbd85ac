/*
 * Starts the program twice in one folder under a locale that writes decimals with a comma. The
 * first start creates config.json, which is compared with the default text; the test then puts a
 * webhook into that same file, and the second start records so that a frame rate reaches the log.
 */
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

const char* const COMMA_LOCALE = "de_DE.UTF-8";

// Started under a comma-decimal locale, the program still writes config.json
// and its log lines with a dot.
TEST(LocaleE2E, UnderACommaDecimalLocaleConfigAndLogLinesKeepTheDot) {
    // Tried in the test's own process first: without the locale installed, the program could fall
    // back to dots and the test would prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, COMMA_LOCALE), nullptr)
        << "the locale " << COMMA_LOCALE << " is missing (scripts/deps.sh generates it)";
    std::setlocale(LC_ALL, "C");
    const std::map<std::string, std::string> env{{"LC_ALL", COMMA_LOCALE}, {"LANG", COMMA_LOCALE}};

    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // First start: no config.json, so the program writes one.
    app.start(desktop, env);
    ASSERT_TRUE(desktop.tray_icon_centre(20s)) << app.log();
    EXPECT_EQ(kw::test::read_file(app.workdir() / "config.json"), kw::test::DEFAULT_CONFIG_TEXT);
    ASSERT_TRUE(desktop.choose_tray_item(7));
    // wait_exit gives an optional, and an empty one is not equal to 0, so a timeout fails here
    // too.
    ASSERT_EQ(app.wait_exit(15s), 0);

    // Second start with a webhook: a recording prints its frame rate.
    ASSERT_GT(write_looped_video(shared_video("static_empty.avi"), app.workdir() / "camera_0.avi", 2), 0);
    std::string config = kw::test::read_file(app.workdir() / "config.json");
    // 23 is the length of the key with its empty value: 19 for the quoted key, 2 for colon and
    // space, 2 for the quotes. If the text is absent, replace throws.
    config.replace(config.find("\"discordWebhookUrl\": \"\""), 23,
                   "\"discordWebhookUrl\": \"" + server.url("/api/webhooks/3/locale-token") + "\"");
    app.write_config(config);
    app.start(desktop, env);
    ASSERT_TRUE(desktop.tray_icon_centre(20s)) << app.log();
    ASSERT_TRUE(desktop.choose_tray_item(4));
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.key_to_window(box, "Return");
    // Stops before the number, so a rate with a comma is reported by the regex below and not as a
    // timeout.
    ASSERT_TRUE(app.wait_for_log("録画クリップ #1 を開始 (FPS: ", 20s)) << app.log();
    EXPECT_EQ(session.quit(), 0);

    // Accepts 15.00 but not 15,00 or 15.0.
    const std::regex fps_line(R"(録画クリップ #1 を開始 \(FPS: [0-9]+\.[0-9]{2}\).*)");
    const std::regex comma_number("[0-9],[0-9]");
    bool fps_seen = false;
    for (const std::string& line : app.log_lines()) {
        if (line.rfind("録画クリップ #1 を開始", 0) == 0) {
            fps_seen = true;
            EXPECT_TRUE(std::regex_match(line, fps_line)) << line;
        }
        EXPECT_FALSE(std::regex_search(line, comma_number)) << line;
    }
    // Without this, a log with no frame rate line would pass.
    EXPECT_TRUE(fps_seen);
}

}  // namespace
}  // namespace kw::e2e
