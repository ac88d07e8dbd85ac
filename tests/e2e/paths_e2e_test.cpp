#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <fstream>
#include <optional>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs `argv` in `cwd` to its end; its exit status and its output (both streams).
std::pair<int, std::string> run_in(const std::vector<std::string>& argv, const fs::path& cwd,
                                   const fs::path& output) {
    Process process(argv, cwd, {{"LANG", "C.UTF-8"}}, output);
    const auto status = process.wait_exit(120s);
    return {status ? *status : -1, kw::test::read_file(output)};
}

// The program, its count tool and its shipped files copied into a folder with
// a Japanese name, run in a working directory with a Japanese name: every
// shipped file is found and read, and clips are written and sent.
TEST(PathsE2E, RunsFromFoldersWithJapaneseNames) {
    const fs::path artifacts = artifacts_dir_for_current_test();
    kw::test::HttpTestServer server;
    VirtualDesktop desktop(artifacts);
    AppUnderTest app("kestrelwatch-filecam", artifacts / "作業フォルダ 山田",
                     artifacts / "ユーザー" / "監視プログラム");
    const bool with_dnn = fs::exists(app.resources() / "res10_300x300_ssd_iter_140000.caffemodel");

    // The count tool beside the program: it reports a profile cascade that
    // does not load, which the program itself does silently.
    fs::copy_file(build_dir() / "kestrelwatch-count", app.app_dir() / "kestrelwatch-count");
    fs::copy_file(kw::test::testdata_dir() / "faces" / "astronaut_portrait.png", app.workdir() / "宇宙飛行士.png");
    std::vector<std::string> models = {"Haar"};
    if (with_dnn) models.push_back("DNN");
    for (const std::string& model : models) {
        SCOPED_TRACE(model);
        const auto [status, output] =
            run_in({(app.app_dir() / "kestrelwatch-count").string(), "--model", model, "宇宙飛行士.png"},
                   app.workdir(), artifacts / ("count-" + model + ".txt"));
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "宇宙飛行士.png\t1\n");
    }

    ASSERT_GT(write_looped_video(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi", 3), 0);
    std::ofstream(app.workdir() / "config.json", std::ios::binary)
        << "{\n    \"discordWebhookUrl\": \"" << server.url("/api/webhooks/6/paths-token") << "\",\n"
        << "    \"detectionModel\": \"" << (with_dnn ? "DNN" : "Haar") << "\"\n}";

    // The tray images: the icon docks (a failure would show the fatal box).
    app.start(desktop);
    ASSERT_TRUE(desktop.tray_icon_centre(20s)) << app.log();
    desktop.screenshot("started");
    if (with_dnn) {
        EXPECT_TRUE(app.wait_for_log("DNNモデルの読み込み完了。", 20s)) << app.log();
    }

    // The cascades: the monitoring loop loads both at every camera opening.
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();

    // The preview marks the face with the frontal cascade, loaded by the window.
    ASSERT_TRUE(desktop.choose_tray_item(6));
    const std::string window = desktop.wait_for_window("^設定$", 20s);
    ASSERT_FALSE(window.empty()) << app.log();
    const auto window_shown = SteadyClock::now();
    std::this_thread::sleep_for(1500ms);
    const auto geometry = window_geometry(desktop, window);
    ASSERT_TRUE(geometry);
    const cv::Rect search(geometry->x, geometry->y - 40, geometry->width, geometry->height + 40);
    const int green_empty_room = count_mark_pixels(desktop.screenshot("preview-empty-room"), search);
    std::this_thread::sleep_until(window_shown + 13s);
    const int green_person = count_mark_pixels(desktop.screenshot("preview-person"), search);
    EXPECT_GT(green_person, green_empty_room + 100) << "no face box in the preview";
    desktop.close_window(window);
    ASSERT_TRUE(app.wait_for_log("設定画面を閉じました。監視を再開します...", 10s)) << app.log();

    // Monitoring stops, so that the recorder has the machine to itself.
    ASSERT_TRUE(desktop.choose_tray_item(3));
    ASSERT_TRUE(app.wait_for_log("監視を停止しました。", 10s)) << app.log();

    // A one-minute recording: its first clip is written in the working
    // directory and arrives at the webhook.
    ASSERT_TRUE(desktop.choose_tray_item(4));
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    ASSERT_FALSE(prompt.empty()) << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.key_to_window(box, "Return");
    // Reports of the arrival may come before it.
    std::optional<kw::test::MultipartPart> clip_part;
    const auto end = SteadyClock::now() + 50s;
    while (!clip_part && SteadyClock::now() < end) {
        for (const auto& request : server.requests()) {
            for (const auto& part : request.parts()) {
                if (part.filename.rfind("rec_", 0) == 0) clip_part = part;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(clip_part) << app.log();
    const fs::path clip = artifacts / clip_part->filename;
    std::ofstream(clip, std::ios::binary) << clip_part->body;
    cv::VideoCapture played(clip.string());
    int frames = 0;
    for (cv::Mat f; played.read(f);) ++frames;
    // A clip of many seconds (how many frames it holds depends on the load).
    EXPECT_GT(frames, 15 * 10);

    EXPECT_TRUE(desktop.choose_tray_item(7));
    const auto status = app.wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);

    const std::string log = app.log();
    for (const char* failure : {"顔検出カスケードの読み込みに失敗しました", "顔検出カスケードを読み込めない",
                                "DNNモデルの読み込みに失敗しました", "DNNモデルファイルが見つかりません",
                                "リソース初期化エラー"}) {
        EXPECT_EQ(log.find(failure), std::string::npos) << failure;
    }
}

}  // namespace
}  // namespace kw::e2e
