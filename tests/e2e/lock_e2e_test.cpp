// The screen lock end to end on Linux: the program under Xvfb on the file
// camera, pointed by DBUS_SYSTEM_BUS_ADDRESS at a private bus where logind is
// mocked (python-dbusmock's logind template) with the session "auto", whose
// LockedHint the test sets as a desktop's locker would.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/session_bus.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <functional>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string ARMED = "**監視開始**\n画面ロックのため不在監視を開始しました。";
const std::string DISARMED = "**監視停止**\n画面ロックが解除されたため、不在監視を停止しました。";
const std::string ARRIVAL = "**不在監視**\n人物を検知(1人)\n検知時刻: ";

// A private bus and logind mocked on it, with the session "auto".
class LogindMock {
public:
    explicit LogindMock(const fs::path& dir) : dir_(dir), bus_(start_private_bus(dir, "system")) {
        if (bus_.address.empty()) return;
        mock_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, dir_,
            env(), dir_ / "dbusmock.txt");
        // The mock answers once it has taken its name.
        for (int i = 0; i < 100 && !session_added_; ++i) {
            std::this_thread::sleep_for(100ms);
            session_added_ = call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                                  {"string:auto", "string:seat0", "uint32:1000", "string:owner", "boolean:true"});
        }
    }
    bool ready() const { return session_added_; }
    std::map<std::string, std::string> env() const { return {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address}}; }
    bool set_locked(bool locked) {
        return call("/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session.SetLockedHint",
                    {locked ? "boolean:true" : "boolean:false"});
    }

private:
    bool call(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
                                         path, method};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        run_command(argv, env(), &status);
        return status == 0;
    }
    fs::path dir_;
    PrivateBus bus_;
    bool session_added_ = false;
    std::unique_ptr<Process> mock_;
};

// Writes `path` (MJPG, 15 fps) from the frames [first, last) of the shared
// video arrive_leave.avi (15 fps: empty room to 8 s, a person in view from
// 9.5 s to 28 s, empty again after 29.5 s), one range after the other.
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

// 16 s of the empty room, then the person from their arrival to 22 s later:
// time enough for a loaded machine to see the room empty before anyone comes.
bool write_empty_then_arrival(const fs::path& path) { return write_cut(path, {{0, 120}, {0, 120}, {120, 450}}); }

std::string lock_config(const std::string& url, int grace) {
    return "{\n    \"discordWebhookUrl\": \"" + url +
           "\",\n    \"armOnScreenLock\": true,\n    \"lockGraceSeconds\": " + std::to_string(grace) + "\n}";
}

std::vector<std::string> contents(const kw::test::HttpTestServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.content());
    return out;
}

struct LockSession {
    E2ESession session;
    LogindMock logind{session.artifacts / "logind"};
    // The mock up, the camera's video written by `write_camera` and the
    // lock's config with `grace` seconds.
    ::testing::AssertionResult prepare(int grace,
                                       const std::function<bool(const fs::path&)>& write_camera = write_empty_then_arrival) {
        if (!logind.ready()) {
            return ::testing::AssertionFailure()
                   << "logind mock: " << kw::test::read_file(session.artifacts / "logind" / "dbusmock.txt");
        }
        if (!write_camera(session.app.workdir() / "camera_0.avi")) {
            return ::testing::AssertionFailure() << "the camera's video could not be written";
        }
        session.app.write_config(lock_config(session.server.url("/api/webhooks/7/e2e-token"), grace));
        return ::testing::AssertionSuccess();
    }
    bool start() {
        session.app.start(session.desktop, logind.env());
        return session.desktop.tray_icon_centre(20s).has_value();
    }
    // Waits for the two posts of an armed lock that saw an arrival: the
    // armed notice, then the arrival with its detection time and a picture;
    // the arrival's parts.
    std::vector<kw::test::MultipartPart> expect_armed_then_arrival() {
        EXPECT_TRUE(session.server.wait_for_requests(2, 20)) << session.app.log();
        const auto requests = session.server.requests();
        if (requests.size() != 2u) {
            ADD_FAILURE() << requests.size() << " posts\n" << session.app.log();
            return {};
        }
        EXPECT_EQ(requests[0].content(), ARMED);
        auto parts = requests[1].parts();
        EXPECT_EQ(parts.size(), 2u);
        if (!parts.empty()) {
            EXPECT_EQ(parts[0].body.rfind(ARRIVAL, 0), 0u) << parts[0].body;
        }
        return parts;
    }
};

// Locked when the program starts: absence mode comes on, the empty room is
// counted, and the arrival in the video is posted once the grace has passed,
// with its detection time and snapshot.
TEST(LockE2E, LockedAtStartArmsAndAnArrivalIsPostedAfterTheGrace) {
    LockSession s;
    auto& [artifacts, server, desktop, app] = s.session;
    ASSERT_TRUE(s.prepare(4));
    ASSERT_TRUE(s.logind.set_locked(true));
    ASSERT_TRUE(s.start());

    ASSERT_TRUE(app.wait_for_log("画面ロックを検出しました。不在監視を開始します。", 10s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("基準人数を 0 人に設定しました。", 20s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("到着を検知しました。", 40s)) << app.log();
    const auto seen = SteadyClock::now();
    ASSERT_TRUE(server.wait_for_requests(2, 20)) << app.log();
    EXPECT_GE(SteadyClock::now() - seen, 3500ms) << "held for the grace";
    const auto parts = s.expect_armed_then_arrival();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    EXPECT_FALSE(kw::test::decode_image(parts[1].body).empty());
    EXPECT_EQ(app.log().find("e2e-token"), std::string::npos);
    EXPECT_EQ(s.session.quit(), 0);
}

// The owner comes back and unlocks within the grace: the arrival is dropped and
// the lock's mode ends, with its notice.
TEST(LockE2E, AnUnlockWithinTheGraceDropsTheArrivalAndStopsTheMode) {
    LockSession s;
    auto& [artifacts, server, desktop, app] = s.session;
    ASSERT_TRUE(s.prepare(8));
    ASSERT_TRUE(s.logind.set_locked(true));
    ASSERT_TRUE(s.start());

    ASSERT_TRUE(app.wait_for_log("到着を検知しました。", 50s)) << app.log();
    const auto seen = SteadyClock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(s.logind.set_locked(false));
    ASSERT_TRUE(app.wait_for_log("保留中の到着通知(1件)を取り消しました。", 5s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("監視を停止しました。", 5s)) << app.log();
    std::this_thread::sleep_until(seen + 12s);  // past the grace
    EXPECT_EQ(contents(server), (std::vector<std::string>{ARMED, DISARMED})) << app.log();
    EXPECT_EQ(s.session.quit(), 0);
}

// The owner is in view when the lock arms the mode and then walks away: their
// leaving is confirmed, nothing is reported.
TEST(LockE2E, TheOwnerInViewWhenTheLockArmsAndWalkingAwayIsNotReported) {
    LockSession s;
    auto& [artifacts, server, desktop, app] = s.session;
    // The shared video from 10 s on: the person in view for 18 s, then the
    // empty room for 12 s and 8 s more.
    ASSERT_TRUE(s.prepare(2, [](const fs::path& camera) { return write_cut(camera, {{150, 600}, {0, 120}}); }));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(app.wait_for_log("画面ロックの検出: logindのセッション(/org/freedesktop/login1/session/auto)", 10s))
        << app.log();

    ASSERT_TRUE(s.logind.set_locked(true));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 10s)) << app.log();
    const auto video_start = SteadyClock::now();
    ASSERT_TRUE(app.wait_for_log("基準人数を 1 人に設定しました。", 20s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("人数変化を確定: 1人 -> 0人", 35s)) << app.log();
    std::this_thread::sleep_until(video_start + 39s);  // the whole video has played
    EXPECT_EQ(contents(server), (std::vector<std::string>{ARMED})) << app.log();
    EXPECT_EQ(app.log().find("到着を検知しました。"), std::string::npos) << app.log();

    ASSERT_TRUE(s.logind.set_locked(false));
    ASSERT_TRUE(server.wait_for_requests(2, 10)) << app.log();
    EXPECT_EQ(contents(server), (std::vector<std::string>{ARMED, DISARMED}));
    EXPECT_EQ(s.session.quit(), 0);
}

// The lock comes while the settings window is open (the owner opened it and
// was called away): the window closes as キャンセル would, the room is
// watched from then on and the arrival is reported; the channel hears that
// watching began only once the window has gone.
TEST(LockE2E, ALockWhileTheSettingsWindowIsOpenClosesItWatchesAndReportsTheArrival) {
    LockSession s;
    auto& [artifacts, server, desktop, app] = s.session;
    ASSERT_TRUE(s.prepare(4));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(app.wait_for_log("画面ロックの検出: logindのセッション(/org/freedesktop/login1/session/auto)", 10s))
        << app.log();
    ASSERT_TRUE(desktop.choose_tray_item(6));
    ASSERT_FALSE(desktop.wait_for_window("^設定$", 20s).empty()) << app.log();
    desktop.screenshot("settings-open-before-the-lock");

    ASSERT_TRUE(s.logind.set_locked(true));
    ASSERT_TRUE(desktop.wait_window_gone("^設定$", 10s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("'absence' モードで監視を開始します。", 10s)) << app.log();
    const std::string log = app.log();
    EXPECT_NE(log.find("設定変更はキャンセルされました。"), std::string::npos) << log;
    EXPECT_LT(log.find("設定画面を閉じました。"), log.find("'absence' モードで監視を開始します。")) << log;

    ASSERT_TRUE(app.wait_for_log("基準人数を 0 人に設定しました。", 20s)) << app.log();
    ASSERT_TRUE(app.wait_for_log("到着を検知しました。", 40s)) << app.log();
    EXPECT_EQ(s.expect_armed_then_arrival().size(), 2u);
    EXPECT_EQ(s.session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
