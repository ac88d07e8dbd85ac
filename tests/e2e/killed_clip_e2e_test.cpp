// The program killed in the middle of a clip (SIGKILL: a power cut short of
// the page cache, the out-of-memory killer, a crash) and started again: the
// seconds recorded before the kill reach the channel as that clip, and play.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#ifdef KW_HAVE_FFMPEG
#include "tests/vision/clip_probe.h"
#endif

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

// The container's duration as ffprobe reads it, or -1 when it cannot.
double ffprobe_duration(const fs::path& file) {
    const std::string command =
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "' 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, out) != nullptr;
    const int status = pclose(out);
    if (!read || status != 0) return -1;
    try {
        return std::stod(buf);
    } catch (const std::exception&) {
        return -1;
    }
}

TEST(KilledClipE2E, AClipCutOffByAKillIsSentAtTheNextStartAndPlays) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // 100 s of camera: the recording has frames until the kill.
    ASSERT_EQ(write_looped_video(shared_video("static_empty.avi"), app.workdir() / "camera_0.avi", 5), 1500);
    app.write_config(config_with_webhook(server.url("/api/webhooks/9/kill-token")));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(start_recording(desktop, app));
    ASSERT_TRUE(app.wait_for_log("録画クリップ #1 を開始", 20s)) << app.log();
    // The start post arrives first; then the clip runs for 20 s.
    ASSERT_TRUE(server.wait_for_requests(1, 20)) << app.log();
    std::this_thread::sleep_for(20s);  // the scenario: 20 s into the clip
    ASSERT_TRUE(session.end_and_check(SIGKILL, 128 + SIGKILL, 5s));
    ASSERT_EQ(server.request_count(), 1u) << "nothing of the clip was sent before the kill";

    app.start(desktop);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.wait_for_requests(2, 30)) << "sent within 30 s of the start\n" << app.log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].content(), "▶️ **手動録画を1分間開始します...**");
    const auto parts = requests[1].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "**録画クリップ #1**");
    EXPECT_EQ(parts[1].filename.rfind("rec_", 0), 0u);
    EXPECT_EQ(parts[1].content_type, "video/mp4");
    const fs::path copy = artifacts / parts[1].filename;
    std::ofstream(copy, std::ios::binary) << parts[1].body;

    // It plays, and holds the seconds before the kill: of the 20 s, at most
    // the last second or two (the fragment in progress) are lost.
    const double duration = ffprobe_duration(copy);
    EXPECT_GE(duration, 17.0) << "ffprobe: " << duration;
    EXPECT_LE(duration, 22.0);
    cv::VideoCapture in(copy.string());
    int frames = 0;
    for (cv::Mat f; in.read(f);) ++frames;
    EXPECT_GT(frames, 15 * 15) << "the camera's 15 fps";
#ifdef KW_HAVE_FFMPEG
    const kw::test::ClipProbe p = kw::test::probe_clip(copy);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_GE(p.span, 17.0);
#endif
    const std::string run = latest_run(app.log());
    EXPECT_NE(run.find("前回の予期しない終了のとき、録画クリップ #1 (" + parts[1].filename + ") を書き込み中でした。"),
              std::string::npos)
        << run;
    EXPECT_FALSE(fs::exists(app.workdir() / "kestrelwatch.clip"));
    EXPECT_FALSE(fs::exists(app.workdir() / parts[1].filename)) << "sent, then deleted";
    EXPECT_EQ(session.quit(), 0);
    EXPECT_EQ(app.log().find("kill-token"), std::string::npos);
}

}  // namespace
}  // namespace kw::e2e
