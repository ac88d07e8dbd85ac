// A webhook Discord refuses, end to end on Linux's D-Bus tray: a private
// session bus with a StatusNotifierWatcher (tests/e2e/sni_host.py), so that Qt
// exports the icon as a StatusNotifierItem and raises its notices through
// org.freedesktop.Notifications, which python-dbusmock's notification_daemon
// template stands in for. The menu is driven over com.canonical.dbusmenu.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

const std::string WEBHOOK_PATH = "/api/webhooks/7/refused-token";
const std::string GONE_BODY = R"({"message": "Unknown Webhook", "code": 10015})";
const std::string SNI_HOST = std::string(KW_SOURCE_DIR) + "/tests/e2e/sni_host.py";

// A private session bus with a tray host and a notification service on it.
class DesktopBus {
public:
    explicit DesktopBus(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        bus_ = std::make_unique<Process>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                     "--nopidfile", "--print-address=1"},
            dir_, std::map<std::string, std::string>{}, dir_ / "bus-address.txt");
        for (int i = 0; i < 100 && address_.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(dir_ / "bus-address.txt");
            std::getline(in, address_);
        }
        if (address_.empty()) return;
        watcher_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", SNI_HOST, "watcher"}, dir_,
                                             env(), dir_ / "watcher.txt");
        notifications_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                                     (dir_ / "notify.log").string()},
            dir_, env(), dir_ / "notification-daemon.txt");
        for (int i = 0; i < 100 && !ready_; ++i) {
            std::this_thread::sleep_for(100ms);
            int status = -1;
            run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications.GetServerInformation"},
                        env(), &status);
            ready_ = status == 0 && log_has("watcher.txt", "ready");
        }
    }
    bool ready() const { return ready_; }
    std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }
    // Waits until the program's StatusNotifierItem is registered.
    bool wait_for_item(std::chrono::milliseconds timeout) const { return wait_for("watcher.txt", "registered", timeout); }
    // Clicks the first menu entry whose label matches `pattern`.
    bool click(const std::string& pattern) const {
        int status = -1;
        run_command({"/usr/bin/python3", SNI_HOST, "click", pattern}, env(), &status);
        return status == 0;
    }
    // The Notify calls the notification service received, one line each.
    std::vector<std::string> notifications() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "notify.log");
        for (std::string line; std::getline(in, line);) {
            if (line.find(" Notify ") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    bool wait_for_notification(std::chrono::milliseconds timeout) const {
        return wait_for("notify.log", " Notify ", timeout);
    }

private:
    bool log_has(const std::string& file, const std::string& text) const {
        return kw::test::read_file(dir_ / file).find(text) != std::string::npos;
    }
    bool wait_for(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!log_has(file, text)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    fs::path dir_;
    std::string address_;
    bool ready_ = false;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> watcher_;
    std::unique_ptr<Process> notifications_;
};

std::vector<fs::path> files_in(const fs::path& dir, const std::regex& name) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
    }
    return out;
}

// Every post is answered 404 with code 10015, as Discord answers once the
// webhook was deleted: the arrival is the one post that reaches the server;
// the desktop hears of it once; the recording's posts wait and its clip stays
// on disk; 終了 does not wait for a webhook that cannot take its notice.
TEST(RefusalE2E, ADeletedWebhookIsToldOnceAndPostedNothingMoreDuringAnArrivalAndARecording) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    DesktopBus bus(artifacts / "bus");
    ASSERT_TRUE(bus.ready()) << kw::test::read_file(artifacts / "bus" / "notification-daemon.txt");
    server.set_bucket(0);
    server.set_status(404);
    server.set_body(GONE_BODY);
    ASSERT_TRUE(session.prepare("arrive_leave.avi", 3, WEBHOOK_PATH));
    app.start(desktop, bus.env());
    ASSERT_TRUE(bus.wait_for_item(20s)) << app.log();

    ASSERT_TRUE(bus.click("^不在監視"));
    ASSERT_TRUE(server.wait_for_requests(1, 90)) << app.log();
    EXPECT_EQ(server.requests()[0].content().rfind("**不在監視**\n人物を検知(", 0), 0u);
    ASSERT_TRUE(bus.wait_for_notification(10s)) << app.log();
    EXPECT_TRUE(app.wait_for_log("デスクトップに通知します: Discordに通知できません: ", 5s)) << app.log();

    ASSERT_TRUE(bus.click("録画を開始"));
    const std::string prompt = desktop.wait_for_window("録画時間", 20s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 20s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.key_to_window(box, "Return");
    ASSERT_TRUE(app.wait_for_log("送信できなかったため、ローカルファイル(rec_", 60s)) << app.log();

    ASSERT_TRUE(bus.click("^終了$"));
    const auto status = app.wait_exit(5s);
    ASSERT_TRUE(status) << app.log();
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(server.request_count(), 1u) << "nothing more to a deleted webhook\n" << app.log();
    const auto shown = bus.notifications();
    ASSERT_EQ(shown.size(), 1u) << "told once";
    EXPECT_NE(shown[0].find("Discordに通知できません"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("新しいWebhook URLを貼り付けてください"), std::string::npos) << shown[0];
    EXPECT_FALSE(files_in(app.workdir(), std::regex(R"(rec_\d{8}_\d{6}\.mp4)")).empty()) << "the clip stays on disk";
    EXPECT_GE(files_in(app.workdir() / "outbox", std::regex(R"([rc]-\d+)")).size(), 2u)
        << "the arrival and the recording's start post wait";
    EXPECT_EQ(app.log().find("refused-token"), std::string::npos);
}

}  // namespace
}  // namespace kw::e2e
