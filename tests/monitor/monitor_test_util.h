#pragma once
// Helpers shared by the monitoring tests: frames that make the motion gate
// fire, and a fixture that runs passes one by one on the fake clock.

#include "core/runtime_state.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"
#include "monitor/monitoring.h"
#include "tests/support/test_support.h"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace kw::test {

// A still grey background.
inline cv::Mat background_frame(int width = 320, int height = 240) {
    return solid_frame(width, height, cv::Scalar(100, 100, 100));
}

// The background with a white 30x30 square at a place that depends on `step`,
// so that consecutive frames show movement to the background model.
inline cv::Mat moving_square_frame(int step, int width = 320, int height = 240) {
    cv::Mat frame = background_frame(width, height);
    const int x = 10 + (step * 53) % (width - 50);
    const int y = 10 + (step * 31) % (height - 50);
    cv::rectangle(frame, cv::Rect(x, y, 30, 30), cv::Scalar(255, 255, 255), cv::FILLED);
    return frame;
}

// Lines printed after `from` (an index into LogCapture::lines()).
inline std::vector<std::string> lines_since(const LogCapture& log, size_t from) {
    std::vector<std::string> all = log.lines();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

inline size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// Seams installed, a scripted camera rig installed as the opener, a fresh
// loop, a fresh working directory with an outbox that the test empties with
// deliver().
class MonitorFixture : public SeamsFixture {
protected:
    void SetUp() override {
        SeamsFixture::SetUp();
        // As while the program runs: passes run only while this is set, and
        // clearing it cuts every wait of the loop short.
        state().monitoring_active = true;
        install_camera_opener(rig.opener());
        outbox = std::make_unique<Outbox>(work.path() / "outbox");
        install_outbox(outbox.get());
    }
    void TearDown() override {
        release_for_teardown();
        install_outbox(nullptr);
        SeamsFixture::TearDown();
    }
    // Sends what the outbox holds and is due, both lanes, on this thread.
    void deliver() {
        outbox->pump(Lane::Reports);
        outbox->pump(Lane::Clips);
    }
    void release_for_teardown() {
        if (loop.cap) loop.cap->release();
        loop.cap.reset();
        release_open_clip(loop.recorder);
    }
    // Runs `n` passes.
    void passes(int n) {
        for (int i = 0; i < n; ++i) monitoring_pass(loop);
    }
    // Runs `n` passes, moving the clock `step` seconds before each.
    void timed_passes(int n, double step) {
        for (int i = 0; i < n; ++i) {
            fake_clock.advance(step);
            monitoring_pass(loop);
        }
    }
    TempWorkDir work;
    std::unique_ptr<Outbox> outbox;
    ScriptedCameraRig rig;
    MonitorLoop loop;
};

}  // namespace kw::test
