#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <fstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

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
        EXPECT_EQ(r.target, "/api/webhooks/9/rec-token");
        if (r.content_type().rfind("multipart/form-data", 0) == 0) {
            const auto parts = r.parts();
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[1].content_type, "video/mp4");
            EXPECT_EQ(parts[1].filename.rfind("rec_", 0), 0u);
            const fs::path copy = artifacts / parts[1].filename;
            std::ofstream(copy, std::ios::binary) << parts[1].body;
            clips.emplace_back(parts[0].body, copy);
        } else {
            texts.push_back(r.form()["content"]);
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
        // About 30 s at the camera's 15 fps.
        EXPECT_GT(frames, 15 * 25) << text;
        EXPECT_LT(frames, 15 * 33) << text;
    }

    for (const auto& e : fs::directory_iterator(app.workdir())) {
        EXPECT_NE(e.path().filename().string().rfind("rec_", 0), 0u) << e.path();
    }
    EXPECT_EQ(app.log().find("rec-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
