#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

struct ThreadInfo {
    int tid = 0;
    std::string name;
    int nice = 0;
    long long cpu_ticks = 0;
};

std::vector<ThreadInfo> threads_of(int pid) {
    std::vector<ThreadInfo> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ThreadInfo t;
        t.tid = std::stoi(text.substr(0, open));
        t.name = text.substr(open + 1, close - open - 1);
        // Fields from the third on: state is 3, utime 14, stime 15, nice 19.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && rest >> field; ++i) {
            if (i == 14 || i == 15) t.cpu_ticks += std::stoll(field);
            if (i == 19) t.nice = std::stoi(field);
        }
        out.push_back(t);
    }
    return out;
}

// Face counting runs below normal priority: the monitoring thread and the
// OpenCV worker threads it started are niced, the UI thread is not.
TEST(PriorityE2E, MonitoringAndItsOpenCvWorkersRunBelowNormalPriority) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_GT(write_looped_video(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi", 1,
                                 cv::Size(1280, 720)),
              0);
    app.write_config(config_with_webhook(server.url()));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 20s)) << app.log();
    std::this_thread::sleep_for(5s);  // detections at 720p keep the workers busy

    const auto threads = threads_of(app.pid());
    std::string listing;
    for (const auto& t : threads) {
        listing += std::to_string(t.tid) + " " + t.name + " nice " + std::to_string(t.nice) + " cpu " +
                   std::to_string(t.cpu_ticks) + "\n";
    }
    int lowered_busy = 0;
    for (const auto& t : threads) {
        if (t.tid == app.pid()) {
            EXPECT_EQ(t.nice, 0) << "the UI thread keeps normal priority\n" << listing;
        } else if (t.nice == 10 && t.cpu_ticks > 0) {
            ++lowered_busy;
        } else {
            // Whatever else runs at normal priority did next to no work.
            EXPECT_LT(t.cpu_ticks, 50) << listing;
        }
    }
    EXPECT_GE(lowered_busy, 2) << "the monitoring thread and an OpenCV worker\n" << listing;
    std::printf("%s", listing.c_str());
    EXPECT_EQ(session.quit(), 0);
}

}  // namespace
}  // namespace kw::e2e
