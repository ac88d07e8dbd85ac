// The weekly schedule and the screensaver lock end to end on Linux: the
// program under Xvfb on the file camera. The schedule's hours begin a minute
// or so into the test and end two minutes later; an Xfce-style screensaver on
// a private session bus, with no logind anywhere, announces the lock. The
// posts' flags are read at the test server: notices arrive silently, the
// arrival rings.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string ARRIVAL = "**不在監視**\n人物を検知(1人)";

// Writes `path` (MJPG, 15 fps) from the frames [first, last) of the shared
// video arrive_leave.avi (empty room to 8 s, a person in view from 9.5 s to
// 28 s), one range after the other.
bool write_cut(const fs::path& path, const std::vector<std::pair<int, int>>& ranges) {
    cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15, cv::Size(640, 480));
    if (!out.isOpened()) return false;
    for (const auto& [first, last] : ranges) {
        cv::VideoCapture in(shared_video("arrive_leave.avi").string());
        if (!in.isOpened()) return false;
        cv::Mat frame;
        for (int i = 0; i < last && in.read(frame); ++i) {
            if (i >= first) out.write(frame);
        }
    }
    return true;
}

// A private session bus of the test's own, with org.xfce.ScreenSaver mocked
// on it (python-dbusmock), answering GetActive with false until it says
// otherwise.
class XfceScreenSaverMock {
public:
    explicit XfceScreenSaverMock(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        bus_ = std::make_unique<Process>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, dir_,
            std::map<std::string, std::string>{}, dir_ / "bus-address.txt");
        for (int i = 0; i < 100 && address_.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(dir_ / "bus-address.txt");
            std::getline(in, address_);
        }
        if (address_.empty()) return;
        mock_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", NAME, PATH, NAME}, dir_,
            env(), dir_ / "dbusmock.txt");
        for (int i = 0; i < 100 && !ready_; ++i) {
            std::this_thread::sleep_for(100ms);
            ready_ = call("org.freedesktop.DBus.Mock.AddMethod", {NAME, "GetActive", "", "b", "ret = False"});
        }
    }
    bool ready() const { return ready_; }
    // The session bus, and a system bus without logind (the same bus).
    std::map<std::string, std::string> env() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"DBUS_SYSTEM_BUS_ADDRESS", address_}};
    }
    bool set_active(bool active) {
        return call("org.freedesktop.DBus.Mock.EmitSignal",
                    {NAME, "ActiveChanged", "b", active ? "[<true>]" : "[<false>]"});
    }

private:
    static constexpr const char* NAME = "org.xfce.ScreenSaver";
    static constexpr const char* PATH = "/org/xfce/ScreenSaver";
    bool call(const std::string& method, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"gdbus", "call", "--address", address_, "--dest", NAME,
                                         "--object-path", PATH, "--method", method};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        run_command(argv, {}, &status);
        return status == 0;
    }
    fs::path dir_;
    std::string address_;
    bool ready_ = false;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> mock_;
};

// An Xfce-style lock (the screensaver's ActiveChanged only, no logind): the
// lock arms absence mode, the arrival is posted after the grace and rings,
// the notice is silent.
TEST(ScheduleE2E, AnXfceScreenSaverLockArmsAbsenceModeWithoutLogind) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    XfceScreenSaverMock xfce(artifacts / "session-bus");
    ASSERT_TRUE(xfce.ready()) << kw::test::read_file(artifacts / "session-bus" / "dbusmock.txt");
    // 16 s of the empty room, then the person from their arrival on.
    ASSERT_TRUE(write_cut(app.workdir() / "camera_0.avi", {{0, 120}, {0, 120}, {120, 450}}));
    app.write_config("{\n    \"discordWebhookUrl\": \"" + server.url("/api/webhooks/7/e2e-token") +
                     "\",\n    \"armOnScreenLock\": true,\n    \"lockGraceSeconds\": 4\n}");
    app.start(desktop, xfce.env());
    ASSERT_TRUE(desktop.tray_icon_centre(20s).has_value());
    ASSERT_TRUE(app.wait_for_log("画面ロックの検出: セッションのD-Busでスクリーンセーバー", 10s)) << app.log();
    EXPECT_NE(app.log().find("logindのセッションが見つかりません"), std::string::npos) << "no logind at all";

    ASSERT_TRUE(xfce.set_active(true));
    ASSERT_TRUE(app.wait_for_log("画面ロックを検出しました。不在監視を開始します。", 10s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("到着を検知しました。", 50s)) << app.log();
    const auto seen = SteadyClock::now();
    ASSERT_TRUE(server.wait_for_requests(2, 20)) << app.log();
    EXPECT_GE(SteadyClock::now() - seen, 3500ms) << "held for the grace";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].content(), "**監視開始**\n画面ロックのため不在監視を開始しました。");
    EXPECT_EQ(requests[0].flags(), "4096");
    EXPECT_EQ(requests[1].content().rfind(ARRIVAL, 0), 0u) << requests[1].content();
    EXPECT_EQ(requests[1].flags(), "") << "an arrival rings";
    EXPECT_EQ(session.quit(), 0);
}

// Local "HH:MM" of `t`.
std::string clock_text(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &tm);
    return text;
}

// Hours that begin at the next whole minute (at least 20 s away) and end two
// minutes later, every day: the mode comes on with its silent notice, the
// arrival in the video is reported and rings, and the mode goes off with its
// silent notice within 45 s of the end.
TEST(ScheduleE2E, TheHoursTurnAbsenceModeOnAndOffAroundAnArrival) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // 16 s of the empty room, the person from their arrival on, then the
    // empty room for as long as the hours last.
    std::vector<std::pair<int, int>> cut = {{0, 120}, {0, 120}, {120, 450}};
    for (int i = 0; i < 10; ++i) cut.push_back({0, 120});
    ASSERT_TRUE(write_cut(app.workdir() / "camera_0.avi", cut));
    std::time_t start = (std::time(nullptr) / 60 + 1) * 60;
    if (start - std::time(nullptr) < 20) start += 60;
    const std::time_t end = start + 120;
    app.write_config("{\n    \"discordWebhookUrl\": \"" + server.url("/api/webhooks/7/e2e-token") +
                     "\",\n    \"scheduleEnabled\": true,\n    \"scheduleDays\": [1, 2, 3, 4, 5, 6, 7],\n"
                     "    \"scheduleStart\": \"" + clock_text(start) + "\",\n    \"scheduleEnd\": \"" +
                     clock_text(end) + "\"\n}");
    ASSERT_TRUE(session.start());
    EXPECT_EQ(app.log().find("不在監視を開始します"), std::string::npos) << "not before the hours";

    const auto until_start = std::chrono::seconds(start - std::time(nullptr));
    ASSERT_TRUE(app.wait_for_log("スケジュールの開始時刻になりました。不在監視を開始します。", until_start + 40s))
        << app.log();
    EXPECT_GE(std::time(nullptr), start) << "not early";
    ASSERT_TRUE(server.wait_for_requests(1, 20)) << app.log();
    ASSERT_TRUE(app.wait_for_log("スケジュールの不在監視: 部屋が無人になったことを確かめてから通知します。", 5s))
        << app.log();
    ASSERT_TRUE(server.wait_for_requests(2, 60)) << app.log();
    const auto until_end = std::chrono::seconds(end - std::time(nullptr));
    ASSERT_TRUE(app.wait_for_log("スケジュールの終了により不在監視を停止しました。", until_end + 45s)) << app.log();
    EXPECT_LE(std::time(nullptr), end + 45);
    ASSERT_TRUE(server.wait_for_requests(3, 20)) << app.log();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u) << app.log();
    EXPECT_EQ(requests[0].content(), "**監視開始**\nスケジュールにより不在監視を開始しました。");
    EXPECT_EQ(requests[0].flags(), "4096");
    EXPECT_EQ(requests[1].content().rfind(ARRIVAL, 0), 0u) << requests[1].content();
    EXPECT_EQ(requests[1].flags(), "") << "an arrival rings";
    EXPECT_EQ(requests[2].content(), "**監視停止**\nスケジュールの終了により不在監視を停止しました。");
    EXPECT_EQ(requests[2].flags(), "4096");
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
