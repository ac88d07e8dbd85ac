// The tray as a desktop sees it: a private session bus with a panel's
// StatusNotifierWatcher, so that the program exports its icon as a
// StatusNotifierItem; its tooltip is read and its menu driven over D-Bus.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/session_bus.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

TEST(TrayE2E, TheTooltipFollowsTheModeChosenInTheMenuAndNoNoticeIsRaisedForIt) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    SessionBus bus(artifacts / "session-bus");
    ASSERT_TRUE(bus.start_desktop());
    ASSERT_TRUE(session.prepare("arrive_leave.avi", 3, "/api/webhooks/7/tray-token"));
    app.start(desktop, bus.env());

    const std::optional<std::string> item = bus.wait_for_item(20s);
    ASSERT_TRUE(item.has_value()) << app.log();
    EXPECT_EQ(bus.wait_for_tooltip(*item, "監視アプリ (停止中)", 10s), "監視アプリ (停止中)");

    const struct Step {
        const char* item;
        const char* tooltip;
    } steps[] = {
        {"不在監視 (人が来たら通知)", "監視アプリ (不在監視中)"},
        {"人数変化監視 (複数人の出入りで通知)", "監視アプリ (人数変化監視中)"},
        {"監視停止", "監視アプリ (停止中)"},
        {"人数変化監視 (複数人の出入りで通知)", "監視アプリ (人数変化監視中)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.item);
        ASSERT_TRUE(bus.click(*item, step.item)) << app.log();
        EXPECT_EQ(bus.wait_for_tooltip(*item, step.tooltip, 10s), step.tooltip) << app.log();
        // The radio marks say the same.
        for (const BusMenuEntry& e : bus.menu(*item)) {
            if (e.toggle_state >= 0) {
                EXPECT_EQ(e.toggle_state == 1, e.label == step.item) << e.label;
            }
        }
    }
    EXPECT_TRUE(app.wait_for_log("'change' モードで監視を開始します。", 5s)) << app.log();
    // A desktop notice would stand in the tooltip's place while it shows.
    EXPECT_EQ(bus.notification_log().find("Notify"), std::string::npos) << bus.notification_log();

    ASSERT_TRUE(bus.click(*item, "終了"));
    EXPECT_EQ(app.wait_exit(15s), 0) << app.log();
}

}  // namespace
}  // namespace kw::e2e
