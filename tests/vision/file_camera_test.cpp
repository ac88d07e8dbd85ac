#include "tests/support/test_support.h"
#include "vision/camera.h"

#include <gtest/gtest.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace kw {
namespace {

// Frame i of the test video is a solid grey of level 20 * i.
int level_of(const cv::Mat& frame) { return static_cast<int>(cv::mean(frame)[0] + 0.5); }

class FileCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        cv::VideoWriter writer("camera_0.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 20.0, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 10; ++i) writer.write(test::solid_frame(64, 48, cv::Scalar::all(20 * i)));
    }
    // Which frame a read delivered.
    static int index_of(const cv::Mat& frame) { return (level_of(frame) + 10) / 20; }

    test::TempWorkDir dir;
    test::FakeClock clock;
};

TEST_F(FileCameraTest, PlaysAtTheFilesRateSkipsFramesNobodyReadAndEndsLikeAnUnpluggedCamera) {
    auto cam = open_file_camera(0, ".", &clock);
    ASSERT_TRUE(cam->is_opened());
    EXPECT_DOUBLE_EQ(cam->get(cv::CAP_PROP_FPS), 20.0);
    const double start = clock.now();
    cv::Mat frame;

    ASSERT_TRUE(cam->read(frame));
    EXPECT_EQ(index_of(frame), 0);
    EXPECT_EQ(frame.size(), cv::Size(64, 48));

    // The next read waits for frame 1's time.
    ASSERT_TRUE(cam->read(frame));
    EXPECT_EQ(index_of(frame), 1);
    EXPECT_NEAR(clock.now() - start, 0.05, 1e-6);

    // 0.3 s pass unread: frames 2 to 6 are skipped, frame 7 is shown now.
    clock.advance(0.3);
    const double before = clock.now();
    ASSERT_TRUE(cam->read(frame));
    EXPECT_EQ(index_of(frame), 7);
    EXPECT_NEAR(clock.now(), before, 1e-6) << "a frame whose time has come is not waited for";

    ASSERT_TRUE(cam->read(frame));
    EXPECT_EQ(index_of(frame), 8);
    ASSERT_TRUE(cam->read(frame));
    EXPECT_EQ(index_of(frame), 9);
    EXPECT_FALSE(cam->read(frame)) << "reads fail after the last frame";
    EXPECT_FALSE(cam->read(frame));
}

TEST_F(FileCameraTest, OnlyTheIndexWithAFileOpens) {
    EXPECT_FALSE(open_file_camera(1, ".", &clock)->is_opened());
    std::filesystem::rename("camera_0.avi", "camera_3.mp4");
    EXPECT_TRUE(open_file_camera(3, ".", &clock)->is_opened());
    EXPECT_FALSE(open_file_camera(0, ".", &clock)->is_opened());
}

// Motion-JPEG files hand out compressed frames that retrieve() decodes, as an
// MJPEG webcam does; other files decode in grab(). Either way grab() keeps the
// pace and retrieve() gives the frame grabbed last.
TEST_F(FileCameraTest, GrabTakesFramesAtThePaceAndRetrieveDecodesTheLastOne) {
    struct Case {
        std::string name;
        std::string file;
        int fourcc;
        bool decode_every_grab;
        bool jpeg_packets;
    };
    const std::vector<Case> cases = {
        {"mjpeg", "camera_0.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), false, true},
        {"mjpeg decoding every grab", "camera_0.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), true, true},
        {"mpeg-4", "camera_0.mp4", cv::VideoWriter::fourcc('m', 'p', '4', 'v'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("camera_0.avi");
        {
            cv::VideoWriter writer(c.file, c.fourcc, 20.0, cv::Size(64, 48));
            ASSERT_TRUE(writer.isOpened());
            for (int i = 0; i < 10; ++i) writer.write(test::solid_frame(64, 48, cv::Scalar::all(20 * i)));
        }
        auto cam = open_file_camera(0, ".", &clock, c.decode_every_grab);
        ASSERT_TRUE(cam->is_opened());
        EXPECT_EQ(cam->get(cv::CAP_PROP_FORMAT) == -1, c.jpeg_packets);
        const double start = clock.now();
        cv::Mat frame;
        ASSERT_TRUE(cam->grab());
        ASSERT_TRUE(cam->retrieve(frame));
        EXPECT_EQ(index_of(frame), 0);
        EXPECT_EQ(frame.size(), cv::Size(64, 48));
        EXPECT_EQ(frame.type(), CV_8UC3);

        // Grabbed and never decoded: frames 1 and 2 still take their time.
        ASSERT_TRUE(cam->grab());
        ASSERT_TRUE(cam->grab());
        EXPECT_NEAR(clock.now() - start, 0.10, 1e-6);
        ASSERT_TRUE(cam->grab());
        ASSERT_TRUE(cam->retrieve(frame));
        EXPECT_EQ(index_of(frame), 3);
        ASSERT_TRUE(cam->retrieve(frame)) << "the grabbed frame can be decoded again";
        EXPECT_EQ(index_of(frame), 3);

        clock.advance(0.3);  // frames 4 to 9 are due: 9 is taken
        ASSERT_TRUE(cam->grab());
        EXPECT_FALSE(cam->read(frame)) << "reads fail after the last frame";
        EXPECT_FALSE(cam->grab());
        cam->release();
        std::filesystem::remove(c.file);
    }
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

// Probing ten absent cameras through the device opener, as the settings
// window does, leaves nothing of OpenCV's on standard error; OpenCV's level
// is put back afterwards.
TEST(CameraOpenLog, ProbesOfAbsentCamerasAreQuiet) {
    install_camera_opener({});
    std::fflush(stderr);
    char path[] = "/tmp/kw-stderr-XXXXXX";
    const int capture = ::mkstemp(path);
    ASSERT_GE(capture, 0);
    const int saved = ::dup(2);
    ::dup2(capture, 2);
    const auto before = cv::utils::logging::getLogLevel();
    int opened = 0;
    for (int index = 0; index < 10; ++index) {
        if (open_camera(index)->is_opened()) ++opened;
    }
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(capture);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    if (opened == 10) GTEST_SKIP() << "every camera is present here";
    EXPECT_EQ(text, "");
    EXPECT_EQ(cv::utils::logging::getLogLevel(), before);
}

}  // namespace
}  // namespace kw
