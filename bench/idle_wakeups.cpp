// Wake-ups and CPU of the idle program: kestrelwatch-filecam started under a
// virtual display with no mode, no recording and no window, measured over a
// window of wall time after it has settled. A wake-up is a context switch of
// any of its threads (voluntary plus involuntary, from
// /proc/PID/task/*/status); CPU is utime + stime from /proc/PID/stat.
//
// Usage: idle_wakeups [seconds [program]]   (needs Xvfb, openbox, trayer)
// `program` is an executable name in the build folder (default
// kestrelwatch-filecam), so that another build can be measured the same way.
#include "bench/program_bench.h"
#include "tests/e2e/desktop.h"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sample {
    long long switches = 0;
    double cpu_seconds = 0;
    int threads = 0;
};

long long status_field(const fs::path& status, const std::string& key) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
    }
    return 0;
}

Sample sample(int pid) {
    Sample s;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        s.switches += status_field(task.path() / "status", "voluntary_ctxt_switches:");
        s.switches += status_field(task.path() / "status", "nonvoluntary_ctxt_switches:");
        ++s.threads;
    }
    s.cpu_seconds = kw::bench::process_cpu_seconds(pid);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kw::e2e;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string program = argc > 2 ? argv[2] : "kestrelwatch-filecam";
    const fs::path root = build_dir() / "bench-idle" / program;
    VirtualDesktop desktop(root / "desktop");
    AppUnderTest app(program, root / "work");
    app.write_config("{}");
    app.start(desktop);
    if (!desktop.tray_icon_centre(20s)) {
        std::printf("the tray icon did not appear (see %s)\n", root.c_str());
        return 1;
    }
    std::this_thread::sleep_for(5s);  // start-up work done, icon docked
    const Sample before = sample(app.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Sample after = sample(app.pid());
    if (!app.running()) {
        std::printf("the program ended during the measurement\n");
        return 1;
    }
    const double wakeups = static_cast<double>(after.switches - before.switches);
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    std::printf("%s idle for %.0f s (%d threads)\n", program.c_str(), seconds, after.threads);
    std::printf("  wake-ups: %.0f (%.2f per second)\n", wakeups, wakeups / seconds);
    std::printf("  CPU:      %.2f s (%.3f %% of a core)\n", cpu, 100.0 * cpu / seconds);
    desktop.choose_tray_item(7);
    app.wait_exit(20s);
    return 0;
}
