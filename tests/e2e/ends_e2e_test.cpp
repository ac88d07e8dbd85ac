// Every way the program is ended, and how it comes back: the quit item,
// signals (a logout's SIGTERM, SIGINT, SIGHUP), a kill it cannot see
// (SIGKILL, like a crash or a power cut) and the display going away.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <signal.h>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string ABSENCE_ON = "'absence' モードで監視を開始します。";
const std::string STATE_FILE = "kestrelwatch.state";

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Texts of the text-only posts that arrived, in order.
std::vector<std::string> text_posts(const kw::test::HttpTestServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.content());
    return out;
}

size_t count_starting(const std::vector<std::string>& texts, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

const std::regex RESUME_POST(
    "\\*\\*監視再開\\*\\*\n前回の予期しない終了のあと、不在監視を再開しました\\(停止していた時間: "
    "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d〜\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\)。");

// The one clip the program made, wherever it is now: delivered to the test
// server, waiting in the outbox, or kept in the working directory. Copied
// into `artifacts`; empty when there is none or more than one.
fs::path the_clip(const fs::path& workdir, const kw::test::HttpTestServer& server, const fs::path& artifacts) {
    std::vector<fs::path> found;
    for (const auto& r : server.requests()) {
        if (r.content_type().rfind("multipart/form-data", 0) != 0) continue;
        for (const auto& part : r.parts()) {
            if (part.filename.rfind("rec_", 0) != 0) continue;
            const fs::path copy = artifacts / ("delivered-" + part.filename);
            std::ofstream(copy, std::ios::binary) << part.body;
            found.push_back(copy);
        }
    }
    // Delivered: a copy may still sit in the outbox if the end came between
    // the answer and the removal.
    if (found.size() == 1) return found[0];
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(workdir, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && (name.rfind("rec_", 0) == 0 || name.find(".mp4") != std::string::npos) &&
            it->path().string().find("/app/") == std::string::npos) {
            const fs::path copy = artifacts / ("kept-" + name);
            fs::copy_file(it->path(), copy, fs::copy_options::overwrite_existing);
            found.push_back(copy);
        }
    }
    return found.size() == 1 ? found[0] : fs::path();
}

struct EndCase {
    const char* name;
    int sig;  // 0: the quit item
    bool mode_on;
    int status;            // the exit status
    bool mode_comes_back;  // absence mode at the next start
};

// One program in one folder, ended in every way in turn; each start shows
// whether the end before it kept the mode.
TEST(EndsE2E, EachEndEndsInTimeWithItsStatusAndTheNextStartHasTheRightMode) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 10, "/api/webhooks/5/ends-token"));

    const std::vector<EndCase> cases = {
        {"終了, mode off", 0, false, 0, false},     {"終了, mode on", 0, true, 0, false},
        {"SIGTERM, mode off", SIGTERM, false, 0, false}, {"SIGTERM, mode on", SIGTERM, true, 0, true},
        {"SIGINT, mode on", SIGINT, true, 0, true}, {"SIGINT, mode off", SIGINT, false, 0, false},
        {"SIGHUP, mode on", SIGHUP, true, 0, true}, {"SIGHUP, mode off", SIGHUP, false, 0, false},
        {"SIGKILL, mode on", SIGKILL, true, 128 + SIGKILL, true},
        {"SIGKILL, mode off", SIGKILL, false, 128 + SIGKILL, false},
    };
    bool expect_mode = false;
    size_t resumes = 0;
    size_t stops = 0;
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t earlier_runs = app.log().size();
        app.start(desktop);
        ASSERT_TRUE(desktop.tray_icon_centre(20s).has_value()) << app.log();
        std::this_thread::sleep_for(1s);
        const std::string started = latest_run(app.log());
        EXPECT_FALSE(contains(started, "すでに動作しています")) << started;
        EXPECT_EQ(contains(started, ABSENCE_ON), expect_mode) << started;
        EXPECT_EQ(contains(started, "前回の予期しない終了のあと、不在監視を再開しました"), expect_mode) << started;
        if (expect_mode) {
            ++resumes;
            ASSERT_TRUE(server.wait_for_requests(resumes + stops, 20)) << app.log();
        }

        if (c.mode_on && !expect_mode) {
            ASSERT_TRUE(desktop.choose_tray_item(1));
            ASSERT_TRUE(wait_for_log_after(app, earlier_runs, "監視モード変更: なし -> absence", 10s)) << app.log();
        } else if (!c.mode_on && expect_mode) {
            ASSERT_TRUE(desktop.choose_tray_item(3));
            ASSERT_TRUE(wait_for_log_after(app, earlier_runs, "監視を停止しました。", 10s)) << app.log();
            ++stops;  // 監視停止 chosen with a mode on tells the channel
            ASSERT_TRUE(server.wait_for_requests(resumes + stops, 20)) << app.log();
        }

        ASSERT_TRUE(session.end_and_check(c.sig, c.status, 5s));
        EXPECT_TRUE(fs::exists(app.workdir() / "config.json"));
        EXPECT_FALSE(fs::exists(app.workdir() / "config.json.tmp"));
        if (c.sig == 0) { EXPECT_FALSE(fs::exists(app.workdir() / STATE_FILE)) << "the quit item clears the mode"; }
        expect_mode = c.mode_comes_back;
    }
    // The last start: SIGKILL with no mode left none behind.
    app.start(desktop);
    ASSERT_TRUE(desktop.tray_icon_centre(20s).has_value()) << app.log();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(contains(latest_run(app.log()), ABSENCE_ON)) << app.log();
    EXPECT_EQ(session.quit(), 0);

    std::this_thread::sleep_for(1s);
    const auto texts = text_posts(server);
    EXPECT_EQ(count_starting(texts, "**監視再開**"), resumes);
    for (const auto& t : texts) {
        if (t.rfind("**監視再開**", 0) == 0) { EXPECT_TRUE(std::regex_match(t, RESUME_POST)) << t; }
    }
    EXPECT_GE(count_starting(texts, "**監視停止**\n監視を停止しました。"), stops);
    EXPECT_FALSE(contains(app.log(), "ends-token"));
}

// A post waiting in the outbox's backoff (the server answers 500) when the
// program is ended: no end waits for it, its entry stays on disk, and the next
// start sends it once the server takes posts again.
TEST(EndsE2E, APostWaitingInTheBackoffSurvivesEveryEndAndIsSentAtTheNextStart) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 10, "/api/webhooks/6/backoff-token"));
    const std::string stopped = "**監視停止**\n監視を停止しました。";

    struct End {
        const char* name;
        int sig;  // 0: the quit item
        int status;
    };
    for (const End& end : {End{"終了", 0, 0}, End{"SIGTERM", SIGTERM, 0}, End{"SIGKILL", SIGKILL, 128 + SIGKILL}}) {
        SCOPED_TRACE(end.name);
        server.set_status(500);
        const size_t earlier_runs = app.log().size();
        app.start(desktop);
        ASSERT_TRUE(desktop.tray_icon_centre(20s).has_value()) << app.log();
        std::this_thread::sleep_for(1s);
        // Absence on, then off: the 監視停止 post meets the 500 and waits.
        ASSERT_TRUE(desktop.choose_tray_item(1));
        ASSERT_TRUE(wait_for_log_after(app, earlier_runs, "監視モード変更: なし -> absence", 10s)) << app.log();
        ASSERT_TRUE(desktop.choose_tray_item(3));
        ASSERT_TRUE(wait_for_log_after(app, earlier_runs, "秒後に再送します", 20s)) << app.log();

        ASSERT_TRUE(session.end_and_check(end.sig, end.status, 5s)) << "no end waits for the outbox";

        size_t waiting = 0;
        for (const auto& entry : fs::directory_iterator(app.workdir() / "outbox")) {
            if (entry.path().filename().string().rfind("r-", 0) == 0) ++waiting;
        }
        EXPECT_GE(waiting, 1u) << "the refused post is still in the outbox";

        // The server is back: the next start sends what waited, once.
        server.set_status(204);
        server.clear();
        app.start(desktop);
        ASSERT_TRUE(desktop.tray_icon_centre(20s).has_value()) << app.log();
        ASSERT_TRUE(server.wait_for_requests(1, 20)) << app.log();
        std::this_thread::sleep_for(2s);
        const auto texts = text_posts(server);
        EXPECT_EQ(count_starting(texts, stopped), 1u) << texts.size();
        EXPECT_EQ(session.quit(), 0);
        for (const auto& entry : fs::directory_iterator(app.workdir() / "outbox")) {
            ADD_FAILURE() << "left in the outbox: " << entry.path().filename();
        }
    }
    EXPECT_FALSE(contains(app.log(), "backoff-token"));
}

// The X server goes away under the program (a crash of the display, or a
// logout that leaves user processes running): it ends within 2 s, frees the
// folder, and the next start runs, with the mode it had.
TEST(EndsE2E, TheDisplayGoingAwayEndsTheProgramAndTheNextStartRuns) {
    for (const bool mode_on : {false, true}) {
        SCOPED_TRACE(mode_on ? "mode on" : "mode off");
        E2ESession session;
        auto& [artifacts, server, desktop, app] = session;
        ASSERT_TRUE(session.prepare("static_empty.avi", 2, "/api/webhooks/5/display-token"));
        ASSERT_TRUE(session.start()) << app.log();
        if (mode_on) {
            ASSERT_TRUE(desktop.choose_tray_item(1));
            ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();
        } else {
            std::this_thread::sleep_for(1s);  // the monitoring thread idles on its condition
        }

        ASSERT_TRUE(session.end_and_check(END_BY_DISPLAY_LOSS, 1, 2s));

        VirtualDesktop next(artifacts / (mode_on ? "next-desktop-on" : "next-desktop-off"));
        app.start(next);
        ASSERT_TRUE(next.tray_icon_centre(20s).has_value()) << app.log();
        std::this_thread::sleep_for(1s);
        const std::string started = latest_run(app.log());
        EXPECT_FALSE(contains(started, "すでに動作しています")) << started;
        EXPECT_EQ(contains(started, ABSENCE_ON), mode_on) << started;
        if (mode_on) {
            ASSERT_TRUE(server.wait_for_requests(1, 20)) << app.log();
            const auto texts = text_posts(server);
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_TRUE(std::regex_match(texts[0], RESUME_POST)) << texts[0];
        }
        ASSERT_TRUE(next.choose_tray_item(7));
        const auto second = app.wait_exit(5s);
        ASSERT_TRUE(second.has_value()) << app.log();
        EXPECT_EQ(*second, 0);
    }
}

// SIGTERM 12 s into a one-minute recording: the program ends at once with
// status 0 and the 12 s recorded so far play.
TEST(EndsE2E, SigtermDuringARecordingKeepsTheRecordedSecondsPlayable) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 5, "/api/webhooks/5/rec-token"));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(start_recording(desktop, app));
    ASSERT_TRUE(app.wait_for_log("録画クリップ #1 を開始", 15s)) << app.log();
    const auto clip_start = SteadyClock::now();
    std::this_thread::sleep_until(clip_start + 12s);

    ASSERT_TRUE(session.end_and_check(SIGTERM, 0, 5s));
    const std::string log = app.log();

    EXPECT_TRUE(contains(log, "録画クリップ #1 を保存しました: rec_")) << log;
    const fs::path clip = the_clip(app.workdir(), server, artifacts);
    ASSERT_FALSE(clip.empty()) << "no single clip delivered or kept\n" << log;
    cv::VideoCapture in(clip.string());
    ASSERT_TRUE(in.isOpened()) << "the clip does not open";
    const double fps = in.get(cv::CAP_PROP_FPS);
    int frames = 0;
    for (cv::Mat f; in.read(f);) ++frames;
    ASSERT_GT(fps, 0);
    const double seconds = frames / fps;
    EXPECT_GT(seconds, 10.0) << frames << " frames at " << fps;
    EXPECT_LT(seconds, 14.5) << frames << " frames at " << fps;
    EXPECT_FALSE(contains(log, "rec-token"));
}

// The display goes away while a clip is being written: the program still ends
// within 2 s, and the clip it had open plays.
TEST(EndsE2E, TheDisplayGoingAwayDuringARecordingStillEndsInTimeAndKeepsAClipThatPlays) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 2, "/api/webhooks/5/display-rec-token"));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(start_recording(desktop, app));
    ASSERT_TRUE(app.wait_for_log("録画クリップ #1 を開始", 15s)) << app.log();
    std::this_thread::sleep_for(5s);

    ASSERT_TRUE(session.end_and_check(END_BY_DISPLAY_LOSS, 1, 2s));
    const std::string log = app.log();
    EXPECT_TRUE(contains(log, "録画クリップ #1 を保存しました: rec_")) << log;
    const fs::path clip = the_clip(app.workdir(), server, artifacts);
    ASSERT_FALSE(clip.empty()) << "no single clip delivered or kept\n" << log;
    cv::VideoCapture in(clip.string());
    ASSERT_TRUE(in.isOpened()) << "the clip does not open";
    int frames = 0;
    for (cv::Mat f; in.read(f);) ++frames;
    EXPECT_GT(frames, 15 * 3) << "about 5 s at the camera's 15 fps";
}

// A crash with absence mode on: the next start is in absence mode without a
// click, tells the channel, and reports the next arrival. Then the quit item
// with the mode on: the start after it has no mode.
TEST(EndsE2E, AfterACrashAbsenceModeResumesAndReportsAnArrivalAfterQuitNoModeComesBack) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 3, "/api/webhooks/5/crash-token"));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();
    ASSERT_TRUE(session.end_and_check(SIGKILL, 128 + SIGKILL, 5s));

    // Someone will come in while the program is back.
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.new.avi");
    fs::rename(app.workdir() / "camera_0.new.avi", app.workdir() / "camera_0.avi");
    const size_t crashed_run = app.log().size();
    ASSERT_TRUE(session.start()) << app.log();
    ASSERT_TRUE(wait_for_log_after(app, crashed_run, "監視カメラを起動しました。", 20s)) << app.log();
    EXPECT_TRUE(contains(latest_run(app.log()), ABSENCE_ON)) << app.log();
    ASSERT_TRUE(server.wait_for_requests(2, 45)) << app.log();
    const auto texts = text_posts(server);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(std::regex_match(texts[0], RESUME_POST)) << texts[0];
    EXPECT_EQ(texts[1], "**不在監視**\n人物を検知(1人)");
    desktop.screenshot("resumed-absence-mode");

    EXPECT_EQ(session.quit(), 0);
    EXPECT_FALSE(fs::exists(app.workdir() / STATE_FILE));
    ASSERT_TRUE(session.start()) << app.log();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(contains(latest_run(app.log()), ABSENCE_ON)) << app.log();
    EXPECT_FALSE(contains(latest_run(app.log()), "再開しました")) << app.log();
    EXPECT_EQ(session.quit(), 0);
    EXPECT_FALSE(contains(app.log(), "crash-token"));
}

}  // namespace
}  // namespace kw::e2e
