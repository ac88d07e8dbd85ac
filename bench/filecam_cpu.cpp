// CPU time of kestrelwatch-filecam monitoring a 30 fps camera for 60 s in
// absence mode, at 1280x720 and at 640x480, in one run. The camera video is
// the shared arrive/leave clip (someone walks in, stays, leaves) scaled and
// with every frame shown twice, so the scene keeps its real-time pace.
//
// Usage: filecam_cpu [seconds]   (needs Xvfb, openbox, trayer, xdotool)
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool write_camera(const fs::path& source, const fs::path& out, cv::Size size, double seconds) {
    cv::VideoCapture in(source.string());
    std::vector<cv::Mat> frames;
    for (cv::Mat f; in.read(f);) {
        cv::resize(f, f, size);
        frames.push_back(f.clone());
    }
    if (frames.empty()) return false;
    cv::VideoWriter writer(out.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, size);
    if (!writer.isOpened()) return false;
    const int total = static_cast<int>(seconds * 30) + 60;
    for (int i = 0; i < total; ++i) writer.write(frames[(i / 2) % frames.size()]);
    return true;
}

struct Result {
    double user = 0, system = 0;
    bool ok = false;
};

Result measure(const fs::path& root, cv::Size size, double seconds) {
    using namespace kw::e2e;
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    const fs::path dir = root / name;
    VirtualDesktop desktop(dir / "desktop");
    AppUnderTest app("kestrelwatch-filecam", dir / "work");
    if (!write_camera(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi", size, seconds)) return {};
    app.start(desktop);
    if (!desktop.tray_icon_centre(20s) || !desktop.choose_tray_item(1)) return {};
    if (!app.wait_for_log("監視カメラを起動しました。", 20s)) return {};
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    desktop.choose_tray_item(7);
    if (!app.wait_exit(20s)) return {};
    const auto cpu = app.cpu_seconds();
    if (!cpu) return {};
    return {cpu->first, cpu->second, true};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const fs::path root = kw::e2e::build_dir() / "bench-filecam";
    std::printf("%-10s %10s %10s %10s %12s\n", "camera", "user s", "system s", "total s", "CPU share");
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(640, 480)}) {
        const Result r = measure(root, size, seconds);
        if (!r.ok) {
            std::printf("%dx%d: run failed (see %s)\n", size.width, size.height, root.c_str());
            return 1;
        }
        const double total = r.user + r.system;
        std::printf("%4dx%-5d %10.2f %10.2f %10.2f %11.0f%%\n", size.width, size.height, r.user, r.system, total,
                    100.0 * total / seconds);
    }
    return 0;
}
