// The real pass (motion gate and cascade counter) on the shared test videos,
// played frame by frame on the fake clock at the video's own rate, with
// reports posted to a local server.

#include "monitor_test_util.h"

#include "tests/support/http_test_server.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>

namespace kw::test {
namespace {

namespace fs = std::filesystem;

// Plays a video file as a camera: frame i is read at t0 + i / fps of the fake
// clock (passes that run longer push the clock on, as a live camera would
// make them wait less), and reads fail after the last frame.
class VideoOnFakeClock : public Capture {
public:
    VideoOnFakeClock(const std::string& path, FakeClock& clock, int* frame_index)
        : cap_(path), clock_(clock), frame_index_(frame_index), t0_(clock.now()) {
        fps_ = cap_.get(cv::CAP_PROP_FPS);
    }
    bool is_opened() const override { return cap_.isOpened(); }
    bool read(cv::Mat& frame) override { return grab() && retrieve(frame); }
    bool grab() override {
        if (!cap_.grab()) return false;
        const double due = t0_ + static_cast<double>(*frame_index_) / fps_;
        if (clock_.now() < due) clock_.set(due);
        ++*frame_index_;
        return true;
    }
    bool retrieve(cv::Mat& frame) override { return cap_.retrieve(frame) && !frame.empty(); }
    double get(int property) const override { return cap_.get(property); }
    bool set(int, double) override { return false; }
    void release() override { cap_.release(); }

private:
    mutable cv::VideoCapture cap_;
    FakeClock& clock_;
    int* frame_index_;
    double t0_;
    double fps_ = 15.0;
};

struct PlayResult {
    std::vector<ReceivedRequest> posts;
    std::vector<int> post_frames;  // frame index read when each post arrived
    int frames = 0;
};

class RealVideoTest : public SeamsFixture {
protected:
    PlayResult play(const std::string& name) {
        const fs::path video = testdata_dir() / "video" / name;
        if (!fs::exists(video)) return {};
        HttpTestServer server;
        DISCORD_WEBHOOK_URL.set(server.url());
        int frame_index = 0;
        install_camera_opener([&](int) -> std::unique_ptr<Capture> {
            return std::make_unique<VideoOnFakeClock>(video.string(), fake_clock, &frame_index);
        });
        state().selected_mode = Mode::Absence;
        state().monitoring_active = true;  // as while the program runs
        MonitorLoop loop;
        PlayResult run;
        size_t seen = 0;
        // Until the first failed read after the video's end.
        LogCapture log;
        for (int pass = 0; pass < 5000; ++pass) {
            monitoring_pass(loop);
            if (server.request_count() > seen) {
                seen = server.request_count();
                run.post_frames.push_back(frame_index - 1);
            }
            if (log.contains("カメラからフレームを取得できませんでした。")) break;
        }
        EXPECT_FALSE(log.contains("監視ループで予期せぬエラーが発生")) << log.text();
        run.frames = frame_index;
        run.posts = server.requests();
        if (loop.cap) loop.cap->release();
        return run;
    }
};

TEST_F(RealVideoTest, ArriveAndLeaveGivesExactlyOneAbsenceReport) {
    const PlayResult run = play("arrive_leave.avi");
    EXPECT_EQ(run.frames, 600);
    ASSERT_EQ(run.posts.size(), 1u);
    const auto parts = run.posts[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "**不在監視**\n人物を検知(1人)");
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    const cv::Mat snapshot = test::decode_image(parts[1].body);
    EXPECT_EQ(snapshot.size(), cv::Size(640, 480));
    // The person is fully in view from frame 143 to frame 420.
    ASSERT_EQ(run.post_frames.size(), 1u);
    EXPECT_GE(run.post_frames[0], 143);
    EXPECT_LE(run.post_frames[0], 420);
}

TEST_F(RealVideoTest, StaticEmptyRoomGivesNoReport) {
    const PlayResult run = play("static_empty.avi");
    EXPECT_EQ(run.frames, 300);
    EXPECT_TRUE(run.posts.empty());
}

}  // namespace
}  // namespace kw::test
