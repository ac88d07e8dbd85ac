// The YuNet counter: its resizing and decoding pieces on constructed outputs,
// and on the labelled photos against OpenCV's own cv::FaceDetectorYN.

#include "vision/yunet_counter.h"

#include "config/settings.h"
#include "core/resources.h"
#include "tests/support/test_support.h"
#include "tests/vision/face_manifest.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kw {
namespace {
namespace fs = std::filesystem;

// 1920x1080 shrinks by 640 / 1920 to 640x360. 641x480 gives 480 * 640 / 641 = 479.25, so 479, and
// 4000x3 gives a height of 0.48, which is held at 1 because an input needs at least one row.
TEST(YunetPieces, FrameIsShrunkToALongerSideOf640AndNeverEnlarged) {
    const struct {
        cv::Size frame, input;
    } cases[] = {
        {{1280, 720}, {640, 360}}, {{1920, 1080}, {640, 360}}, {{641, 480}, {640, 479}},
        {{640, 480}, {640, 480}},  {{320, 240}, {320, 240}},   {{720, 1280}, {360, 640}},
        {{4000, 3}, {640, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(yunet_input_size(c.frame), c.input) << c.frame;
}

TEST(YunetPieces, PriorsSitOnTheFourStridesGrids) {
    // 640x360: maps of 80x45, 40x22, 20x11 and 10x5 cells with 3, 2, 2 and 3
    // priors each.
    const std::vector<cv::Rect2f> priors = yunet_priors({640, 360});
    // 360 / 16 is 22.5, so partial cells are dropped: the sum is 10800 + 1760 + 440 + 150 = 13150
    // priors.
    ASSERT_EQ(priors.size(), 80u * 45 * 3 + 40u * 22 * 2 + 20u * 11 * 2 + 10u * 5 * 3);
    // A prior holds its centre in x and y, not its corner, and all four values are fractions of
    // the input's sides, hence the small tolerance.
    const auto near = [](const cv::Rect2f& a, const cv::Rect2f& b) {
        return std::abs(a.x - b.x) < 1e-6f && std::abs(a.y - b.y) < 1e-6f && std::abs(a.width - b.width) < 1e-6f &&
               std::abs(a.height - b.height) < 1e-6f;
    };
    // The priors of one cell are adjacent, smallest first, then the next column follows. Index 2
    // is still the cell centred at (4, 4); index 3 starts the cell centred at 1.5 * 8 = 12.
    EXPECT_TRUE(near(priors[0], {4.0f / 640, 4.0f / 360, 10.0f / 640, 10.0f / 360}));
    EXPECT_TRUE(near(priors[2], {4.0f / 640, 4.0f / 360, 24.0f / 640, 24.0f / 360}));
    EXPECT_TRUE(near(priors[3], {12.0f / 640, 4.0f / 360, 10.0f / 640, 10.0f / 360}));
    const size_t stride16 = 80u * 45 * 3;
    EXPECT_TRUE(near(priors[stride16], {8.0f / 640, 8.0f / 360, 32.0f / 640, 32.0f / 360}));
    // The last prior belongs to cell (9, 4) of the stride 64 grid, centred at (608, 288).
    EXPECT_TRUE(near(priors.back(), {(9.5f * 64) / 640, (4.5f * 64) / 360, 256.0f / 640, 256.0f / 360}));
    EXPECT_TRUE(yunet_priors({6, 6}).empty()) << "too small for the first grid";
}

// Outputs for `input` that find nothing, to be edited prior by prior.
struct Outputs {
    explicit Outputs(cv::Size input)
        : n(static_cast<int>(yunet_priors(input).size())),
          loc(n, 14, CV_32F, cv::Scalar(0)),
          conf(n, 2, CV_32F, cv::Scalar(0)),
          iou(n, 1, CV_32F, cv::Scalar(0)) {}
    // `loc` stays zero, so the decoded box is the prior itself. The score is the square root of
    // `cls` times the clamped `iou_score`: 0.64 and 1 give 0.8.
    void face(int prior, float cls, float iou_score) {
        conf.at<float>(prior, 1) = cls;
        iou.at<float>(prior, 0) = iou_score;
    }
    // Must stay declared before the matrices: members are initialised in declaration order, and
    // their row counts read `n`.
    int n;
    cv::Mat loc, conf, iou;
};

TEST(YunetPieces, DecodingScoresBoxesAndSuppression) {
    const cv::Size input(64, 64);
    const std::vector<cv::Rect2f> priors = yunet_priors(input);
    // Stride 8 grid is 8x8 cells of 3 priors: prior 3 * (row * 8 + col) + k.
    const int lone = 3 * (1 * 8 + 1) + 2;    // 24 px prior centred at (12, 12)
    const int twin_a = 3 * (6 * 8 + 6) + 2;  // 24 px prior centred at (52, 52)
    // The 24 px boxes share 16 x 24 = 384 of a union of 768. The pair is suppressed only while the
    // overlap threshold is no higher than that 0.5.
    const int twin_b = 3 * (6 * 8 + 5) + 2;  // the same face 8 px to the left: IoU 0.5

    Outputs out(input);
    out.face(lone, 0.81f, 1.5f);    // IoU score clamped to 1: score 0.9
    out.face(twin_a, 0.64f, 1.0f);  // 0.8
    out.face(twin_b, 0.49f, 1.0f);  // 0.7, suppressed by twin_a
    // Deltas: centre moved by one variance-scaled prior width, sides grown.
    out.loc.at<float>(lone, 0) = 1.0f;
    // Columns 2 and 3 are the width and height deltas. Both are 1, so the different growth
    // expected below can only come from the two variances.
    out.loc.at<float>(lone, 2) = 1.0f;
    out.loc.at<float>(lone, 3) = 1.0f;

    std::vector<FaceDetection> found = decode_yunet(out.loc, out.conf, out.iou, input, 0.5f);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0].score, 0.9f, 1e-6f);
    EXPECT_NEAR(found[1].score, 0.8f, 1e-6f);
    // The width grows by exp(0.1), the height by exp(0.2): the variances as
    // the detector applies them.
    const float w = 24.0f * std::exp(0.1f), h = 24.0f * std::exp(0.2f);
    // The centre moves 2.4 px right to 14.4. Column 1 was left at 0, so the vertical centre stays
    // at 12.
    const float cx = 12.0f + 0.1f * 24.0f;
    EXPECT_NEAR(found[0].box.x, cx - w / 2, 1e-4f);
    EXPECT_NEAR(found[0].box.y, 12.0f - h / 2, 1e-4f);
    EXPECT_NEAR(found[0].box.width, w, 1e-4f);
    EXPECT_NEAR(found[0].box.height, h, 1e-4f);
    // twin_a has no deltas: its prior centred at 52 starts at 52 - 12 = 40.
    EXPECT_NEAR(found[1].box.x, 40.0f, 1e-4f);
    EXPECT_NEAR(found[1].box.width, 24.0f, 1e-4f);

    // The threshold is strict, and a suppressed box does not come back.
    EXPECT_EQ(decode_yunet(out.loc, out.conf, out.iou, input, 0.85f).size(), 1u);
    EXPECT_EQ(decode_yunet(out.loc, out.conf, out.iou, input, 0.9f).size(), 0u);
    out.face(twin_b, 0.49f, -0.3f);  // a negative IoU score counts as 0
    // With twin_a gone nothing suppresses twin_b, so its absence shows that its own score fell to
    // 0. Only the lone face is left.
    out.face(twin_a, 0.0f, 0.0f);
    EXPECT_EQ(decode_yunet(out.loc, out.conf, out.iou, input, 0.5f).size(), 1u);

    // One row fewer than the input has priors is refused. In the next check no rows match no
    // priors, so empty outputs are accepted.
    EXPECT_THROW(decode_yunet(out.loc.rowRange(0, out.n - 1), out.conf, out.iou, input, 0.5f), cv::Exception);
    EXPECT_TRUE(decode_yunet(cv::Mat(), cv::Mat(), cv::Mat(), {6, 6}, 0.5f).empty());
}

// ---- On the photos, against OpenCV's own detector ------------------------------

cv::Mat read_photo(const fs::path& path) {
    cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
    // EXPECT and not ASSERT, which can only be used in functions returning void. The caller goes
    // on with an empty image.
    EXPECT_FALSE(image.empty()) << path;
    return image;
}

class YunetPhotos : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests read the threshold from a global setting, so a value changed by an earlier
        // test must not carry over.
        reset_settings_to_defaults();
        model_ = test::models_dir() / YUNET_MODEL_FILE;
        ASSERT_TRUE(fs::exists(model_)) << "the YuNet model belongs in " << test::models_dir();
        net_ = load_yunet_net(model_);
    }
    // cv::FaceDetectorYN's faces on the frame shrunk as the counter shrinks it,
    // with the counter's threshold.
    cv::Mat reference(const cv::Mat& frame) const {
        const cv::Size input = yunet_input_size(frame.size());
        cv::Mat small = frame;
        // `small` shares the frame's pixels until here. The resize allocates a new buffer because
        // the size differs, so the caller's frame is not changed.
        if (input != frame.size()) cv::resize(frame, small, input);
        const cv::Ptr<cv::FaceDetectorYN> yn = cv::FaceDetectorYN::create(
            model_.string(), "", input, static_cast<float>(YUNET_CONFIDENCE.load()), YUNET_NMS_THRESHOLD, YUNET_TOP_K);
        cv::Mat faces;
        yn->detect(small, faces);
        return faces;
    }
    fs::path model_;
    cv::dnn::Net net_;
};

TEST_F(YunetPhotos, CountsAndBoxesEqualFaceDetectorYNOnEveryPhotoAndTheSmallFaces) {
    std::vector<std::pair<std::string, cv::Mat>> frames;
    for (const auto& p : test::read_face_manifest()) frames.emplace_back(p.file, read_photo(p.path));
    frames.emplace_back("24 px faces at 1280x720", test::small_faces_frame(24));
    ASSERT_EQ(frames.size(), 14u);
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        const cv::Mat ref = reference(frame);
        const std::vector<FaceDetection> ours = find_faces_yunet(frame, net_, YUNET_CONFIDENCE.load());
        // Stops before the loop, which indexes `ours` by the reference's rows. Faces are compared
        // by position, so both must also list them in the same order.
        ASSERT_EQ(static_cast<int>(ours.size()), ref.rows);
        // The reference boxes are in shrunken pixels. For a 1280 px wide frame sx is 2, and the
        // tolerance of 0.01 input pixels becomes 0.02.
        const double sx = static_cast<double>(frame.cols) / yunet_input_size(frame.size()).width;
        for (int i = 0; i < ref.rows; ++i) {
            EXPECT_NEAR(ours[i].box.x, ref.at<float>(i, 0) * sx, 0.01 * sx);
            EXPECT_NEAR(ours[i].box.width, ref.at<float>(i, 2) * sx, 0.01 * sx);
            EXPECT_NEAR(ours[i].score, ref.at<float>(i, 14), 1e-5);
        }
    }
}

TEST_F(YunetPhotos, PhotoTableAndTwentyFourPixelFacesAt1280x720) {
    int exact = 0, presence = 0, total = 0;
    for (const auto& p : test::read_face_manifest()) {
        const int count = detect_faces_yunet(read_photo(p.path), &net_, YUNET_CONFIDENCE.load());
        exact += count == p.faces;
        presence += (count > 0) == (p.faces > 0);
        ++total;
        EXPECT_LE(std::abs(count - p.faces), 1) << p.file << ": count " << count << ", label " << p.faces;
    }
    EXPECT_EQ(total, 13);
    // One photo may be miscounted, and by one face at most, but never so that a face appears in an
    // empty photo or the only one is lost.
    EXPECT_GE(exact, 12);
    EXPECT_EQ(presence, total);

    EXPECT_EQ(detect_faces_yunet(test::small_faces_frame(24), &net_, YUNET_CONFIDENCE.load()), 4);
}

TEST_F(YunetPhotos, LoadsFromAFolderWithAJapaneseNameAndFailuresCountZeroWithTheirLine) {
    test::TempWorkDir work;
    const fs::path folder = work.path() / "顔検出 モデル";
    fs::create_directories(folder);
    fs::copy_file(model_, folder / YUNET_MODEL_FILE);
    cv::dnn::Net net = load_yunet_net(folder / YUNET_MODEL_FILE);
    EXPECT_EQ(detect_faces_yunet(read_photo(test::testdata_dir() / "faces" / "astronaut_portrait.png"), &net, 0.8), 1);

    // The relative name reaches work.path() only while that is the working directory. The
    // temporary stream closes at the end of the statement, so the text is on disk before the load.
    std::ofstream("bad.onnx") << "not a network";
    EXPECT_THROW(load_yunet_net(work.path() / "ない.onnx"), std::runtime_error);
    EXPECT_ANY_THROW(load_yunet_net(work.path() / "bad.onnx"));

    // Starts after the loads above, so that only lines from the two calls below are captured. The
    // silent case goes first, while the log must still be empty.
    test::LogCapture log;
    EXPECT_EQ(detect_faces_yunet(test::solid_frame(640, 480), nullptr, 0.8), 0);
    EXPECT_TRUE(log.lines().empty()) << "an absent network counts 0 silently";
    EXPECT_EQ(detect_faces_yunet(cv::Mat(), &net_, 0.8), 0);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for a prefix; the error text after it is left open.
    EXPECT_EQ(lines[0].rfind("YuNet顔検出エラー: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace kw
