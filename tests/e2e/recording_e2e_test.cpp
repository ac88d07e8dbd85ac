#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include "vision/clip_writer.h"
#ifdef KW_HAVE_FFMPEG
#include "tests/vision/clip_probe.h"
#endif

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
#ifdef KW_HAVE_FFMPEG
using kw::test::ClipProbe;
using kw::test::mp4_top_level_boxes;
using kw::test::probe_clip;
#endif

int count_frames(const fs::path& file, cv::Size& size) {
    cv::VideoCapture cap(file.string());
    int n = 0;
    for (cv::Mat f; cap.read(f); ++n) size = f.size();
    return n;
}

TEST(RecordingE2E, OneMinuteFromTheTrayArrivesAsTwoClipsBetweenTheStatusPosts) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // 100 s of camera: the recording never runs out of frames.
    ASSERT_EQ(write_looped_video(shared_video("static_empty.avi"), app.workdir() / "camera_0.avi", 5), 1500);
    app.write_config(config_with_webhook(server.url("/api/webhooks/9/rec-token")));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(4));
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    desktop.screenshot("prompt");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("started-box");
    desktop.key_to_window(box, "Return");
    ASSERT_TRUE(desktop.wait_window_gone("録画開始", 10s));

    std::this_thread::sleep_for(3s);  // past the next menu refresh
    ASSERT_TRUE(desktop.open_tray_menu());
    desktop.screenshot("menu-while-recording");
    desktop.key("Escape");

    ASSERT_TRUE(server.wait_for_requests(4, 95)) << app.log();
    std::this_thread::sleep_for(1s);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, fs::path>> clips;
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/api/v10/webhooks/9/rec-token?wait=true");
        if (r.content_type().rfind("multipart/form-data", 0) == 0) {
            const auto parts = r.parts();
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[1].content_type, "video/mp4");
            EXPECT_EQ(parts[1].filename.rfind("rec_", 0), 0u);
            const fs::path copy = artifacts / parts[1].filename;
            std::ofstream(copy, std::ios::binary) << parts[1].body;
            clips.emplace_back(parts[0].body, copy);
        } else {
            texts.push_back(r.content());
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"▶️ **手動録画を1分間開始します...**",
                                               "✅ **指定時間の録画が完了しました。**"}));
    ASSERT_EQ(clips.size(), 2u);
    std::sort(clips.begin(), clips.end());
    EXPECT_EQ(clips[0].first, "**録画クリップ #1**");
    EXPECT_EQ(clips[1].first, "**録画クリップ #2**");
    for (const auto& [text, file] : clips) {
        cv::Size size;
        const int frames = count_frames(file, size);
        EXPECT_EQ(size, cv::Size(640, 480)) << text;
#ifdef KW_HAVE_FFMPEG
        // About 30 s by the frames' own times, however many frames a busy
        // machine let the program take.
        const ClipProbe p = probe_clip(file);
        EXPECT_EQ(frames, static_cast<int>(p.frame_times.size())) << text;
        EXPECT_GT(p.span, 25.0) << text;  // clip #2 loses the camera's start and a busy machine's slow passes
        EXPECT_LT(p.span, 31.0) << text;
#else
        // About 30 s at the camera's 15 fps.
        EXPECT_GT(frames, 15 * 25) << text;
        EXPECT_LT(frames, 15 * 33) << text;
#endif
    }

    for (const auto& e : fs::directory_iterator(app.workdir())) {
        EXPECT_NE(e.path().filename().string().rfind("rec_", 0), 0u) << e.path();
    }
    EXPECT_EQ(app.log().find("rec-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

// The camera is pulled out ten seconds into a one-minute recording and stays
// out: what was recorded (a clip of about 10 s that plays) reaches the channel
// while the camera is still gone, and 終了 during the outage ends the program
// within 5 s, leaving no clip that does not play.
TEST(RecordingE2E, ACameraPulledOutDuringARecordingSendsWhatWasRecordedAndQuitEndsPromptly) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // Ten seconds of camera, then its reads fail, as an unplugged camera's do.
    ASSERT_EQ(write_looped_video(shared_video("static_empty.avi"), app.workdir() / "camera_0.avi", 1, {}, 30.0), 300);
    app.write_config(config_with_webhook(server.url("/api/webhooks/9/rec-token")));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(4));
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.key_to_window(box, "Return");
    ASSERT_TRUE(app.wait_for_log("録画クリップ #1 を開始", 15s)) << app.log();
    // The camera is gone for good: the open file plays out, and no reopen finds it.
    fs::remove(app.workdir() / "camera_0.avi");

    ASSERT_TRUE(server.wait_for_requests(2, 40)) << app.log();
    EXPECT_TRUE(app.wait_for_log("監視カメラの起動に失敗しました。", 15s)) << "the camera is still gone" << app.log();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].content(), "▶️ **手動録画を1分間開始します...**");
    const auto parts = requests[1].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "**録画クリップ #1**");
    const fs::path copy = artifacts / parts[1].filename;
    std::ofstream(copy, std::ios::binary) << parts[1].body;
    cv::Size size;
    EXPECT_GT(count_frames(copy, size), 0) << "the clip plays";
#ifdef KW_HAVE_FFMPEG
    const ClipProbe p = probe_clip(copy);
    EXPECT_GT(p.span, 7.0);
    EXPECT_LT(p.span, 11.0);
#endif

    // 終了 while the camera is out.
    ASSERT_TRUE(desktop.choose_tray_item(7));
    const auto chosen = std::chrono::steady_clock::now();
    const auto status = app.wait_exit(15s);
    ASSERT_TRUE(status) << app.log();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - chosen, 5s) << app.log();
    EXPECT_EQ(app.log().find("未完成のまま残ります"), std::string::npos) << app.log();
    for (const auto& e : fs::recursive_directory_iterator(app.workdir())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("rec_", 0) != 0) continue;
        cv::Size s;
        EXPECT_GT(count_frames(e.path(), s), 0) << "does not play: " << e.path();
    }
    EXPECT_EQ(app.log().find("rec-token"), std::string::npos);
}

#ifdef KW_HAVE_FFMPEG
// Writes `seconds` of a 30 fps Motion-JPEG camera video at `size` from the
// frames of `source`, each shown once and looped; the frames are read anew
// for every loop, so that no more than one is held. False when it failed.
bool write_footage_camera(const fs::path& source, const fs::path& out, cv::Size size, double seconds) {
    cv::VideoWriter writer(out.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, size);
    if (!writer.isOpened()) return false;
    const int total = static_cast<int>(seconds * 30);
    int written = 0;
    while (written < total) {
        cv::VideoCapture in(source.string());
        if (!in.isOpened()) return false;
        const int before = written;
        cv::Mat frame, scaled;
        while (written < total && in.read(frame)) {
            cv::resize(frame, scaled, size, 0, 0, cv::INTER_LINEAR);
            writer.write(scaled);
            ++written;
        }
        if (written == before) return false;
    }
    return true;
}

// A user with a 1080p webcam filming people walking: each of the two clips of
// a one-minute recording reaches the server under Discord's cap, lasts 30 s
// by its own timestamps and starts playing before it has fully arrived.
TEST(RecordingE2E, OneMinuteOfRealFootageAt1080pArrivesAsTwoThirtySecondClipsUnderTheCap) {
    ASSERT_TRUE(fs::exists(KW_FOOTAGE_VIDEO)) << KW_FOOTAGE_VIDEO << " (Debian's opencv-doc, see scripts/deps.sh)";
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    // Start-up and the prompt, the minute, and room to spare: the recorder
    // never runs out of frames.
    ASSERT_TRUE(write_footage_camera(KW_FOOTAGE_VIDEO, app.workdir() / "camera_0.avi", cv::Size(1920, 1080), 100));
    app.write_config(config_with_webhook(server.url("/api/webhooks/9/rec-token")));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(4));
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    // When each clip's start and end lines appeared (the wall time it covers),
    // watched from before the duration is entered: the first clip opens while
    // the started box is still up.
    const char* marks[] = {"録画クリップ #1 を開始", "録画クリップ #1 を終了", "録画クリップ #2 を開始",
                           "録画クリップ #2 を終了"};
    std::chrono::steady_clock::time_point seen[4];
    std::atomic<int> seen_count{0};
    std::thread watcher([&] {
        int n = 0;
        const auto deadline = std::chrono::steady_clock::now() + 130s;
        while (n < 4 && std::chrono::steady_clock::now() < deadline) {
            const std::string log = app.log();
            while (n < 4 && log.find(marks[n]) != std::string::npos) seen[n++] = std::chrono::steady_clock::now();
            seen_count = n;
            std::this_thread::sleep_for(20ms);
        }
    });
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    if (!box.empty()) desktop.key_to_window(box, "Return");
    watcher.join();
    const int next = seen_count;
    EXPECT_FALSE(box.empty()) << app.log();
    ASSERT_EQ(next, 4) << app.log();
    ASSERT_TRUE(server.wait_for_requests(4, 60)) << app.log();
    std::this_thread::sleep_for(1s);
    std::vector<std::pair<std::string, fs::path>> clips;
    for (const auto& r : server.requests()) {
        if (r.content_type().rfind("multipart/form-data", 0) != 0) continue;
        const auto parts = r.parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].content_type, "video/mp4");
        const fs::path copy = artifacts / parts[1].filename;
        std::ofstream(copy, std::ios::binary) << parts[1].body;
        clips.emplace_back(parts[0].body, copy);
    }
    ASSERT_EQ(clips.size(), 2u) << app.log();
    std::sort(clips.begin(), clips.end());
    for (size_t n = 0; n < clips.size(); ++n) {
        const auto& [text, file] = clips[n];
        SCOPED_TRACE(text);
        const ClipProbe p = probe_clip(file);
        const double wall = std::chrono::duration<double>(seen[2 * n + 1] - seen[2 * n]).count();
        ASSERT_TRUE(p.opened);
        EXPECT_EQ(p.codec, "h264");
        EXPECT_EQ(p.pixel_format, "yuv420p");
        EXPECT_EQ(p.width, 1920);
        EXPECT_EQ(p.height, 1080);
        EXPECT_LE(p.bytes, static_cast<std::uintmax_t>(CLIP_MAX_BYTES)) << "Discord takes it";
        // Clip #1 is cut at 30 s. Clip #2 ends at the end time, a minute after
        // the duration was entered, so it is shorter by the camera's start
        // (the loop waits 0.5 s before opening it) and the change of clips:
        // about 29 s, less on a busy machine. Both play in the time they cover
        // (the log lines are seen within 20 ms and written after the frame).
        EXPECT_GE(p.span, n == 0 ? 29.0 : 28.0);
        EXPECT_LE(p.span, 31.0);
        EXPECT_NEAR(p.span, wall, 0.5) << "plays in real time";
        EXPECT_GT(p.frame_times.size(), 30u * 5) << "a few frames a second at the least";
        const auto boxes = mp4_top_level_boxes(file);
        EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"));
        std::printf("%s: %.2f s by its timestamps, %.2f s of wall time, %zu frames, %.2f MiB\n", text.c_str(),
                    p.span, wall, p.frame_times.size(), static_cast<double>(p.bytes) / (1024.0 * 1024.0));
    }
    EXPECT_EQ(session.quit(), 0);
    fs::remove(app.workdir() / "camera_0.avi");  // a gigabyte
}
#endif

}  // namespace
}  // namespace kw::e2e
