// Duration of each clip by its own timestamps against the wall time it covers,
// while passes are slow: kestrelwatch-filecam in change mode with the Haar
// counter on a 1280x720 30 fps camera showing people walking (the footage
// video, scaled), recording one minute, with the program's threads at normal
// priority. The wall time of a clip runs from its
// start line to its end line in the log, polled every 10 ms.
//
// Usage: clip_timing [width height [footage.avi]]  (needs Xvfb, openbox,
// trayer, xdotool)
#include "bench/program_bench.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/vision/clip_probe.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kw::e2e::AppUnderTest;
using kw::e2e::VirtualDesktop;
using Steady = std::chrono::steady_clock;

// Puts every thread of process `pid` at normal priority (the program lowers
// its monitoring work, which a busy shared machine then starves).
void normal_priority(int pid) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())), 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const cv::Size size(argc > 2 ? std::atoi(argv[1]) : 1280, argc > 2 ? std::atoi(argv[2]) : 720);
    const fs::path footage = argc > 3 ? argv[3] : KW_FOOTAGE_VIDEO;
    const fs::path dir = kw::e2e::build_dir() / "bench-clip-timing";
    fs::remove_all(dir);
    fs::create_directories(dir);
    kw::test::HttpTestServer server;
    VirtualDesktop desktop(dir / "desktop");
    AppUnderTest app("kestrelwatch-filecam", dir / "work");
    if (!kw::bench::write_camera_video(footage, app.workdir() / "camera_0.avi", size, 110, 0, INT_MAX, 1)) {
        std::printf("could not write the camera video from %s\n", footage.c_str());
        return 1;
    }
    app.write_config("{\n    \"discordWebhookUrl\": \"" + server.url("/api/webhooks/1/bench") +
                     "\",\n    \"detectionModel\": \"Haar\"\n}");
    app.start(desktop, {});
    if (!desktop.tray_icon_centre(20s) || !desktop.choose_tray_item(2) ||
        !app.wait_for_log("監視カメラを起動しました。", 20s)) {
        std::printf("change mode did not start (see %s)\n", dir.c_str());
        return 1;
    }
    if (!desktop.choose_tray_item(4)) return 1;
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    if (prompt.empty()) return 1;
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    // When each clip's start and end lines appeared, watched from before the
    // duration is entered: the first clip opens while the started box is up.
    const char* marks[] = {"録画クリップ #1 を開始", "録画クリップ #1 を終了", "録画クリップ #2 を開始",
                           "録画クリップ #2 を終了"};
    Steady::time_point seen[4];
    std::atomic<int> seen_count{0};
    std::thread watcher([&] {
        int next = 0;
        const auto deadline = Steady::now() + 150s;
        while (next < 4 && Steady::now() < deadline) {
            const std::string log = app.log();
            while (next < 4 && log.find(marks[next]) != std::string::npos) seen[next++] = Steady::now();
            seen_count = next;
            std::this_thread::sleep_for(10ms);
        }
    });
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    if (!box.empty()) desktop.key_to_window(box, "Return");
    normal_priority(app.pid());
    watcher.join();
    const int next = seen_count;
    if (next < 4 || !server.wait_for_requests(4, 60)) {
        std::printf("the recording did not finish (see %s)\n", dir.c_str());
        return 1;
    }
    const auto log = app.log();
    int detections = 0;
    for (size_t at = 0; (at = log.find("人数", at)) != std::string::npos; ++at) ++detections;
    std::printf("%-9s %-6s %12s %10s %8s %8s %8s\n", "camera", "clip", "timestamps", "wall", "diff", "frames",
                "MiB");
    int clip = 0;
    for (const auto& r : server.requests()) {
        if (r.content_type().rfind("multipart/form-data", 0) != 0) continue;
        const auto parts = r.parts();
        const fs::path copy = dir / parts[1].filename;
        std::ofstream(copy, std::ios::binary) << parts[1].body;
        const kw::test::ClipProbe p = kw::test::probe_clip(copy);
        const int n = parts[0].body.find("#2") != std::string::npos ? 1 : 0;
        const double wall = std::chrono::duration<double>(seen[2 * n + 1] - seen[2 * n]).count();
        std::printf("%4dx%-4d #%-5d %11.2fs %9.2fs %+7.2fs %8zu %8.2f\n", size.width, size.height, n + 1, p.span, wall,
                    p.span - wall, p.frame_times.size(), static_cast<double>(p.bytes) / (1024.0 * 1024.0));
        ++clip;
    }
    desktop.choose_tray_item(7);
    app.wait_exit(20s);
    fs::remove(app.workdir() / "camera_0.avi");
    return clip == 2 ? 0 : 1;
}
