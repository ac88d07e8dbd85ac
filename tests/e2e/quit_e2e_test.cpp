#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

// Quit chosen while the settings window is open and a snapshot waits behind
// it: the program ends at once and the waiting snapshot is never sent.
TEST(QuitE2E, QuitWithTheSettingsWindowOpenAndASnapshotQueuedEndsAtOnceWithoutPosting) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("arrive_leave.avi", 3, "/api/webhooks/7/quit-token"));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(6));
    ASSERT_FALSE(desktop.wait_for_window("^設定$", 20s).empty()) << app.log();
    ASSERT_TRUE(desktop.choose_tray_item(5));
    desktop.screenshot("settings-open-snapshot-queued");
    ASSERT_TRUE(session.end_and_check(END_BY_QUIT_ITEM, 0, 5s));
    EXPECT_EQ(server.request_count(), 0u) << "the queued snapshot was sent";
    EXPECT_EQ(app.log().find("quit-token"), std::string::npos);
}

}  // namespace
}  // namespace kw::e2e
