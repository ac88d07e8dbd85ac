// How much of its speed a CPU-bound foreground workload keeps while the
// program monitors a 1280x720 30 fps file camera with the Haar counter, in one
// run: two busy processes for a while alone, then the same two beside the
// monitoring program. Then, with the machine otherwise idle, whether
// monitoring still confirms the arrival in the shared arrive/leave video (as
// it is: 640x480, 15 fps).
//
// Usage: foreground_share [seconds [program]]   (needs Xvfb, openbox, trayer)
// `program` is an executable name in the build folder (default
// kestrelwatch-filecam), so that another build can be measured the same way.
#include "bench/program_bench.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"


#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs `count` busy processes for `seconds`; the loop iterations they made.
double busy_work(int count, double seconds) {
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < count; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
            volatile unsigned long long x = 0;
            unsigned long long rounds = 0;
            while (SteadyClock::now() < end) {
                for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                ++rounds;
            }
            const ssize_t ignored = write(fds[1], &rounds, sizeof rounds);
            (void)ignored;
            _exit(0);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    double total = 0;
    for (auto [pid, fd] : children) {
        unsigned long long rounds = 0;
        if (read(fd, &rounds, sizeof rounds) == static_cast<ssize_t>(sizeof rounds)) {
            total += static_cast<double>(rounds);
        }
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kw::e2e;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::string program = argc > 2 ? argv[2] : "kestrelwatch-filecam";
    const fs::path root = build_dir() / "bench-foreground" / program;
    const cv::Size size(1280, 720);

    // 1. The foreground alone.
    const double alone = busy_work(2, seconds);

    // 2. The same beside monitoring.
    double beside = 0, monitor_cpu = 0;
    {
        kw::test::HttpTestServer server;
        VirtualDesktop desktop(root / "busy-desktop");
        AppUnderTest app(program, root / "busy-work");
        app.write_config(config_with_webhook(server.url()));
        if (!kw::bench::write_camera_video(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi", size, seconds + 40)) {
            std::printf("could not write the camera video\n");
            return 1;
        }
        app.start(desktop);
        if (!desktop.tray_icon_centre(20s) || !desktop.choose_tray_item(1) ||
            !app.wait_for_log("監視カメラを起動しました。", 20s)) {
            std::printf("monitoring did not start (see %s)\n", root.c_str());
            return 1;
        }
        std::this_thread::sleep_for(3s);
        const double cpu_before = kw::bench::process_cpu_seconds(app.pid());
        beside = busy_work(2, seconds);
        monitor_cpu = kw::bench::process_cpu_seconds(app.pid()) - cpu_before;
        desktop.choose_tray_item(7);
        app.wait_exit(20s);
    }

    // 3. The machine otherwise idle: the arrival is still confirmed.
    bool confirmed = false;
    double confirmed_after = 0;
    {
        kw::test::HttpTestServer server;
        VirtualDesktop desktop(root / "idle-desktop");
        AppUnderTest app(program, root / "idle-work");
        app.write_config(config_with_webhook(server.url()));
        fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
        app.start(desktop);
        if (desktop.tray_icon_centre(20s) && desktop.choose_tray_item(1) &&
            app.wait_for_log("監視カメラを起動しました。", 20s)) {
            const auto start = SteadyClock::now();
            confirmed = app.wait_for_log("人数変化を確定: 0人 -> 1人", 90s);
            confirmed_after = std::chrono::duration<double>(SteadyClock::now() - start).count();
        }
        desktop.choose_tray_item(7);
        app.wait_exit(20s);
    }

    std::printf("%s, two busy processes for %.0f s, Haar monitoring of a %dx%d 30 fps file camera\n",
                program.c_str(), seconds, size.width, size.height);
    std::printf("  foreground alone:           %.0f rounds\n", alone);
    std::printf("  foreground beside monitor:  %.0f rounds (%.1f %% of its speed alone)\n", beside,
                100.0 * beside / alone);
    std::printf("  monitoring meanwhile:       %.2f CPU s (%.0f %% of a core)\n", monitor_cpu,
                100.0 * monitor_cpu / seconds);
    if (confirmed) {
        std::printf("  idle machine: arrival confirmed %.1f s after the camera started\n", confirmed_after);
    } else {
        std::printf("  idle machine: arrival NOT confirmed\n");
    }
    return 0;
}
