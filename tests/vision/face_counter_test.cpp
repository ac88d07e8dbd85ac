/*
 * Checks the face counters from their smallest steps up to whole photos: rectangle arithmetic,
 * pooling and grouping on made-up input, then loading of the model files, then cascade and DNN
 * counts against the manifest's labels. detect_faces gets the frontal cascade as an argument but
 * takes the profile cascade from the global profile_face_cascade and its tuning from global
 * settings. Tests that detect therefore set this state first, and the photo fixture puts it back
 * after each test. The frontal cascade and the manifest are loaded once per suite, since tests
 * only read them.
 */
#include "vision/face_counter.h"

#include "config/settings.h"
#include "tests/support/test_support.h"
#include "tests/vision/face_manifest.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kw {
namespace {
namespace fs = std::filesystem;

using Rects = std::vector<cv::Rect>;

// ---- Pieces on constructed rectangles -----------------------------------------

TEST(FaceCounterPieces, ProfileMinNeighborsIsOneFewerButAtLeastOne) {
    // Pairs of frontal value and expected profile value: 5 gives 4, while 1 and 0 both stop at the
    // floor of 1.
    const struct {
        int frontal, profile;
    } cases[] = {{1, 1}, {5, 4}, {3, 2}, {2, 1}, {0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(profile_min_neighbors(c.frontal), c.profile) << "frontal " << c.frontal;
    }
}

TEST(FaceCounterPieces, MirroredRectangleMapsBackIntoTheFrame) {
    // The left edge in the frame is width - x - rectangle width: 640 - 100 - 50 = 490 and 1280 -
    // 295 - 30 = 955. The y position and the size do not change.
    const struct {
        int width;
        cv::Rect in_mirror, in_frame;
    } cases[] = {
        {640, {100, 20, 50, 60}, {490, 20, 50, 60}},
        {640, {0, 0, 640, 480}, {0, 0, 640, 480}},   // the whole frame stays put
        {640, {590, 5, 50, 50}, {0, 5, 50, 50}},      // right edge goes to left edge
        {1280, {295, 7, 30, 30}, {955, 7, 30, 30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unmirror_rect(c.in_mirror, c.width), c.in_frame) << c.in_mirror;
        EXPECT_EQ(unmirror_rect(c.in_frame, c.width), c.in_mirror) << "mapping is its own inverse";
    }
}

TEST(FaceCounterPieces, MirroredMappingMatchesAFlippedImage) {
    // A bright block found at r in the flipped image lies at unmirror_rect(r) in the original.
    cv::Mat image(120, 200, CV_8UC1, cv::Scalar(0));
    // Columns 30 to 54 of a 200 wide image land at 145 to 169 after the flip, and 200 - 145 - 25
    // leads back to 30.
    const cv::Rect block(30, 40, 25, 15);
    image(block).setTo(255);
    cv::Mat mirrored;
    cv::flip(image, mirrored, 1);
    // boundingRect encloses the non-zero pixels, so the background has to be black for it to find
    // just the block.
    const cv::Rect in_mirror = cv::boundingRect(mirrored);
    EXPECT_EQ(unmirror_rect(in_mirror, image.cols), block);
}

TEST(FaceCounterPieces, PoolHoldsFrontalTwiceThenProfileThenMirrored) {
    const cv::Rect a(0, 0, 10, 10), b(50, 0, 10, 10), c(100, 0, 10, 10), d(150, 0, 10, 10);
    // Frontal rectangles enter twice to give them double weight. Grouping with threshold 1 drops a
    // cluster of a single rectangle, so one frontal hit survives by itself while a profile hit
    // needs a second one near it.
    EXPECT_EQ(pool_face_rectangles({a, b}, {c}, {d}), (Rects{a, a, b, b, c, d}));
    EXPECT_EQ(pool_face_rectangles({}, {c}, {d}), (Rects{c, d}));
    EXPECT_TRUE(pool_face_rectangles({}, {}, {}).empty());
}

// With the profile cascade, a face counts when its cluster holds at least two pooled rectangles.
// Without it, the frontal rectangles are counted as they are, which is why three overlapping ones
// give 3.
TEST(FaceCounterPieces, PooledGroupingCounts) {
    const cv::Rect face(100, 100, 80, 80);
    // Near enough to merge: at eps 0.35 two rectangles of about 80 by 80 may differ by 0.35 * 80 =
    // 28 pixels at each edge, and these differ by at most 8. other_face starts 300 pixels to the
    // right.
    const cv::Rect near_face(104, 98, 84, 80);  // the same face seen by another pass
    const cv::Rect other_face(400, 120, 70, 70);
    const struct {
        const char* name;
        bool profile_loaded;
        Rects frontal, profile, mirrored;
        int expected;
    } cases[] = {
        {"no profile cascade: three overlapping frontal rectangles", false,
         {face, near_face, {110, 105, 80, 80}}, {}, {}, 3},
        {"no profile cascade, nothing found", false, {}, {}, {}, 0},
        {"frontal alone counts", true, {face}, {}, {}, 1},
        {"two frontal faces apart", true, {face, other_face}, {}, {}, 2},
        {"frontal and profile agree", true, {face}, {near_face}, {}, 1},
        {"all three passes agree", true, {face}, {near_face}, {near_face}, 1},
        {"lone profile rectangle does not count", true, {}, {face}, {}, 0},
        {"lone mirrored rectangle does not count", true, {}, {}, {face}, 0},
        {"profile and mirrored agree", true, {}, {face}, {near_face}, 1},
        {"profile and mirrored disagree", true, {}, {face}, {other_face}, 0},
        {"frontal face plus a lone profile elsewhere", true, {face}, {other_face}, {}, 1},
        {"similar frontal rectangles merge", true, {face, near_face}, {}, {}, 1},
        {"nothing found", true, {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_cascade_faces(c.frontal, c.profile_loaded, c.profile, c.mirrored), c.expected)
            << c.name;
    }
}

TEST(FaceCounterPieces, GroupingIsCalledOnlyOnANonEmptyPoolWithThresholdOneEps035) {
    struct Call {
        Rects pool;
        int threshold;
        double eps;
    };
    std::vector<Call> calls;
    // The spy copies its input before passing it on, because grouping rewrites the vector in
    // place. It then runs the real grouping, so the returned counts stay meaningful.
    const RectGrouper spy = [&calls](Rects& rects, int threshold, double eps) {
        calls.push_back({rects, threshold, eps});
        group_rectangles(rects, threshold, eps);
    };
    const cv::Rect face(10, 10, 40, 40);

    EXPECT_EQ(count_cascade_faces({}, true, {}, {}, spy), 0);
    EXPECT_TRUE(calls.empty()) << "empty pool must not be grouped";

    EXPECT_EQ(count_cascade_faces({face, face, face}, false, {}, {}, spy), 3);
    EXPECT_TRUE(calls.empty()) << "without the profile cascade nothing is grouped";

    EXPECT_EQ(count_cascade_faces({face}, true, {}, {}, spy), 1);
    // The list is never cleared, so a size of 1 also confirms that the two earlier calls added
    // nothing.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pool, (Rects{face, face}));
    EXPECT_EQ(calls[0].threshold, 1);
    EXPECT_DOUBLE_EQ(calls[0].eps, 0.35);
}

// A detector output of one row per confidence: [0, label, confidence, box...].
cv::Mat detector_output(const std::vector<float>& confidences) {
    // The shape is 1 x 1 x N x 7, with detections along the third dimension, so row i starts at
    // float i * 7. An empty list gives N = 0 and the loop writes nothing.
    const int sizes[] = {1, 1, static_cast<int>(confidences.size()), 7};
    cv::Mat out(4, sizes, CV_32F, cv::Scalar(0));
    float* data = out.ptr<float>();
    for (size_t i = 0; i < confidences.size(); ++i) {
        float* row = data + i * 7;
        row[1] = 1.0f;
        row[2] = confidences[i];
        row[3] = 0.1f;
        row[4] = 0.1f;
        row[5] = 0.9f;  // boxes never matter
        row[6] = 0.9f;
    }
    return out;
}

TEST(FaceCounterPieces, DnnCountsConfidencesStrictlyAboveTheThreshold) {
    // The 0.6 case depends on the type used to compare. 0.6f widened to double is about
    // 0.60000002, which exceeds 0.6, so a comparison in double would count it; the expected 0
    // requires the threshold to be rounded to float first.
    const struct {
        std::vector<float> confidences;
        double threshold;
        int expected;
    } cases[] = {
        {{0.5f}, 0.5, 0},                         // equal does not count
        {{0.6f}, 0.6, 0},                         // equal at the output's precision
        {{0.95f, 0.2f}, 0.2, 1},
        {{0.50000006f, 0.49f, 0.99f, 0.0f}, 0.5, 2},  // the next float above counts
        {{0.3f, 0.7f, 0.8f}, 0.25, 3},
        {{}, 0.5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_confident_detections(detector_output(c.confidences), c.threshold), c.expected)
            << "threshold " << c.threshold;
    }
    // A plain 3 x 7 matrix lacks the two leading dimensions and must be refused, not read as three
    // detections.
    EXPECT_THROW(count_confident_detections(cv::Mat(3, 7, CV_32F, cv::Scalar(1)), 0.5), cv::Exception);
}

// ---- Loading the model files ---------------------------------------------------

// The model files copied into a folder with a Japanese name: the loaders read
// them through std::filesystem and parse them in memory.
TEST(ModelFiles, LoadFromAFolderWithAJapaneseName) {
    test::TempWorkDir work;
    const fs::path folder = work.path() / "顔検出 モデル";
    fs::create_directories(folder);
    for (const char* name : {"haarcascade_frontalface_default.xml", "haarcascade_profileface.xml",
                             "deploy.prototxt.txt", "res10_300x300_ssd_iter_140000.caffemodel"}) {
        const fs::path shipped = test::build_resource_dir() / name;
        // A file that was not shipped is skipped here, so the assertions below report it instead
        // of an exception from the copy.
        if (fs::exists(shipped)) fs::copy_file(shipped, folder / name);
    }
    const cv::Mat photo = cv::imread((test::testdata_dir() / "faces" / "astronaut_portrait.png").string());
    ASSERT_FALSE(photo.empty());

    // Both detectors below run with values from the global settings, so an earlier test must not
    // have left its own behind.
    reset_settings_to_defaults();
    cv::CascadeClassifier frontal;
    ASSERT_TRUE(load_cascade(frontal, folder / "haarcascade_frontalface_default.xml"));
    // detect_faces looks for the profile cascade in this global, so it has to be filled before the
    // call and emptied afterwards for later tests.
    profile_face_cascade = std::make_unique<cv::CascadeClassifier>();
    ASSERT_TRUE(load_cascade(*profile_face_cascade, folder / "haarcascade_profileface.xml"));
    EXPECT_EQ(detect_faces(photo, frontal), 1);
    profile_face_cascade.reset();

    ASSERT_TRUE(fs::exists(folder / "res10_300x300_ssd_iter_140000.caffemodel")) << "the build ships the DNN files";
    cv::dnn::Net net =
        load_dnn_net(folder / "deploy.prototxt.txt", folder / "res10_300x300_ssd_iter_140000.caffemodel");
    EXPECT_FALSE(net.empty());
    EXPECT_EQ(detect_faces_dnn(photo, &net, DNN_CONFIDENCE.load()), 1);
}

TEST(ModelFiles, UnusableFilesLeaveTheCascadeEmptyAndTheNetworkThrows) {
    test::TempWorkDir work;
    // Five ways to be unusable: an empty file, XML cut off halfway, valid XML that holds no
    // cascade, a directory, and a name that does not exist. The relative names land in the
    // temporary directory, where work.path() finds them again.
    std::ofstream("空.xml");
    std::ofstream("壊れた.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage><cascade>";
    std::ofstream("別物.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage><x>1</x></opencv_storage>\n";
    std::ofstream("bad.prototxt") << "this is not a network\n";
    fs::create_directories("フォルダ.xml");
    for (const char* name : {"ない.xml", "空.xml", "壊れた.xml", "別物.xml", "フォルダ.xml"}) {
        SCOPED_TRACE(name);
        // A loaded cascade is replaced by the empty one, not kept.
        cv::CascadeClassifier cascade;
        // Loads a good cascade first. Otherwise the emptiness check below would pass even if a
        // failed load left the object untouched.
        ASSERT_TRUE(load_cascade(cascade, test::build_resource_dir() / "haarcascade_frontalface_default.xml"));
        EXPECT_FALSE(load_cascade(cascade, work.path() / name));
        EXPECT_TRUE(cascade.empty());
    }
    EXPECT_THROW(load_dnn_net(work.path() / "ない.prototxt", work.path() / "ない.caffemodel"), std::runtime_error);
    // Here both files exist and the failure comes from their content, so the exception type is
    // left open, unlike for the absent files above.
    EXPECT_ANY_THROW(load_dnn_net(work.path() / "bad.prototxt", work.path() / "空.xml"));
}

// ---- The counters on real photos ----------------------------------------------

class FaceCounterPhotos : public ::testing::Test {
protected:
    // GoogleTest runs this once for each suite, and again for the suite of the derived DNN
    // fixture, which is why the teardown releases what it loaded.
    static void SetUpTestSuite() {
        const fs::path dir = test::build_resource_dir();
        frontal_ = std::make_unique<cv::CascadeClassifier>((dir / "haarcascade_frontalface_default.xml").string());
        photos_ = test::read_face_manifest();
    }
    static void TearDownTestSuite() {
        frontal_.reset();
        photos_.clear();
    }
    void SetUp() override {
        reset_settings_to_defaults();
        ASSERT_FALSE(frontal_->empty()) << "frontal cascade missing from " << test::build_resource_dir();
        ASSERT_FALSE(photos_.empty());
        // Loaded anew for each test, because tests reset or replace the global one.
        profile_face_cascade = load_profile();
    }
    // Runs after failed tests too, so a changed setting such as FACE_MIN_SIZE = 600 does not reach
    // the next test.
    void TearDown() override {
        profile_face_cascade.reset();
        reset_settings_to_defaults();
    }
    static std::unique_ptr<cv::CascadeClassifier> load_profile() {
        auto c = std::make_unique<cv::CascadeClassifier>(
            (test::build_resource_dir() / "haarcascade_profileface.xml").string());
        // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile
        // in a function that returns one. read() below has the same limit.
        EXPECT_FALSE(c->empty());
        return c;
    }
    static cv::Mat read(const test::LabelledPhoto& p) {
        cv::Mat image = cv::imread(p.path.string(), cv::IMREAD_COLOR);
        EXPECT_FALSE(image.empty()) << p.path;
        return image;
    }
    // The reference points into photos_ and stays valid until the suite is torn down. An unknown
    // name throws, which GoogleTest reports as a failure of the calling test.
    static const test::LabelledPhoto& photo(const std::string& file) {
        for (const auto& p : photos_)
            if (p.file == file) return p;
        throw std::runtime_error("not in manifest.csv: " + file);
    }

    static inline std::unique_ptr<cv::CascadeClassifier> frontal_;
    static inline std::vector<test::LabelledPhoto> photos_;
};

TEST_F(FaceCounterPhotos, CascadesReadEmptyPhotosAsZeroAndSingleFrontalFacesAsAtLeastOne) {
    int empty_photos = 0, single_frontal = 0;
    for (const auto& p : photos_) {
        // Photos with several faces, or with one not seen from the front, are left out because a
        // cascade gives no dependable count for them.
        if (p.faces != 0 && !test::single_frontal(p)) continue;
        SCOPED_TRACE(p.file);
        const int count = detect_faces(read(p), *frontal_);
        if (p.faces == 0) {
            EXPECT_EQ(count, 0);
            ++empty_photos;
        } else {
            EXPECT_GE(count, 1);
            ++single_frontal;
        }
    }
    // Without these minimums the test would pass on a manifest in which no photo qualifies.
    EXPECT_GE(empty_photos, 3);
    EXPECT_GE(single_frontal, 4);
}

TEST_F(FaceCounterPhotos, WithoutAUsableProfileCascadeEveryFrontalRectangleCounts) {
    const cv::Mat image = read(photo("three_faces_panels.jpg"));
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    Rects frontal;
    // Runs the frontal search directly for comparison. Its arguments have to agree with what
    // detect_faces uses under the default settings, or the two counts come from different
    // searches.
    frontal_->detectMultiScale(gray, frontal, 1.1, 3, 0, cv::Size(30, 30));

    profile_face_cascade.reset();
    EXPECT_EQ(detect_faces(image, *frontal_), static_cast<int>(frontal.size())) << "absent";
    // A cascade object with nothing loaded must behave like a null pointer: no profile passes and
    // no grouping.
    profile_face_cascade = std::make_unique<cv::CascadeClassifier>();
    EXPECT_EQ(detect_faces(image, *frontal_), static_cast<int>(frontal.size())) << "empty";
}

TEST_F(FaceCounterPhotos, CascadeCounterReadsTheLiveSettings) {
    const cv::Mat image = read(photo("astronaut_portrait.png"));
    ASSERT_GE(detect_faces(image, *frontal_), 1);
    FACE_MIN_SIZE = 600;  // larger than the whole photo
    EXPECT_EQ(detect_faces(image, *frontal_), 0);
    FACE_MIN_SIZE = 30;
    FACE_SCALE_FACTOR = 1.0;  // refused by the library: the failure reaches the caller
    EXPECT_THROW(detect_faces(image, *frontal_), cv::Exception);
}

class DnnCounterPhotos : public FaceCounterPhotos {
protected:
    void SetUp() override {
        // The base SetUp comes first, as it restores the default settings that DNN_CONFIDENCE is
        // read from.
        FaceCounterPhotos::SetUp();
        const fs::path dir = test::build_resource_dir();
        const fs::path prototxt = dir / "deploy.prototxt.txt";
        const fs::path weights = dir / "res10_300x300_ssd_iter_140000.caffemodel";
        ASSERT_TRUE(fs::exists(prototxt) && fs::exists(weights))
            << "DNN model files not found in " << dir << " (the build copies them from " << test::models_dir() << ")";
        // Uses OpenCV's own reader, so these tests do not depend on load_dnn_net.
        net_ = cv::dnn::readNetFromCaffe(prototxt.string(), weights.string());
    }
    cv::dnn::Net net_;
};

TEST_F(DnnCounterPhotos, CountIsWithinOneOfTheLabel) {
    for (const auto& p : photos_) {
        SCOPED_TRACE(p.file);
        const int count = detect_faces_dnn(read(p), &net_, DNN_CONFIDENCE.load());
        EXPECT_LE(std::abs(count - p.faces), 1) << "count " << count << ", label " << p.faces;
    }
}

TEST_F(DnnCounterPhotos, WideFrameIsSquashedWhole) {
    // A 1280x720 frame with a face at each edge, each stretched wide by 1280/720:
    // squashed whole to 300x300 both come out undistorted and count. A centre
    // crop would cut both in half.
    const cv::Mat face = read(photo("astronaut_portrait.png"));
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::Mat wide;
    // Squashing 1280x720 to 300x300 turns each 640x360 half into 640 * 300 / 1280 = 150 by 360 *
    // 300 / 720 = 150, so the square photo regains its proportions.
    cv::resize(face, wide, cv::Size(640, 360));  // square photo, 1280/720 times wider
    wide.copyTo(frame(cv::Rect(0, 180, 640, 360)));
    wide.copyTo(frame(cv::Rect(640, 180, 640, 360)));
    EXPECT_EQ(detect_faces_dnn(frame, &net_, 0.5), 2);
}

TEST_F(DnnCounterPhotos, FailureIsPrintedAndCountsZero) {
    test::LogCapture log;
    // An empty image makes detection fail inside the function. The caller sees a count of 0 and
    // one printed line, not an exception.
    EXPECT_EQ(detect_faces_dnn(cv::Mat(), &net_, 0.5), 0);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The size check
    // after it requires some error text behind the prefix.
    EXPECT_EQ(lines[0].rfind("DNN顔検出エラー: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("DNN顔検出エラー: ").size());
}

TEST(DnnCounter, AbsentNetworkCountsZeroSilently) {
    test::LogCapture log;
    EXPECT_EQ(detect_faces_dnn(test::solid_frame(640, 480), nullptr, 0.5), 0);
    // Even an empty image prints nothing here, unlike in the test above, so a null network ends
    // the call before the image can cause an error. The threshold is left to its default argument.
    EXPECT_EQ(detect_faces_dnn(cv::Mat(), nullptr), 0);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace kw
