// The person counter and the people model: the decoding on a constructed
// output and on a real photo placed at a known spot, the labelled photos
// against their people counts (faces/people.csv), and real footage of people
// whose faces do not show.

#include "vision/person_counter.h"

#include "config/settings.h"
#include "core/resources.h"
#include "tests/support/test_support.h"
#include "vision/yunet_counter.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kw {
namespace {
namespace fs = std::filesystem;

// An output that finds nothing, to be edited cell by cell.
struct Output {
    cv::Mat rows = cv::Mat(std::vector<int>{1, PERSON_OUTPUT_ROWS, PERSON_OUTPUT_COLUMNS}, CV_32F, cv::Scalar(0));
    // Row of cell (gx, gy) on the grid of `stride` (8, 16 or 32).
    static int row_of(int stride, int gx, int gy) {
        if (stride == 8) return gy * 52 + gx;
        if (stride == 16) return 52 * 52 + gy * 26 + gx;
        return 52 * 52 + 26 * 26 + gy * 13 + gx;
    }
    // A box of `w` x `h` input pixels at offset (tx, ty) in the cell.
    void set(int stride, int gx, int gy, float tx, float ty, float w, float h, float objectness, float person,
             int other_class = -1, float other = 0.0f) {
        float* d = rows.ptr<float>(0, row_of(stride, gx, gy));
        d[0] = tx;
        d[1] = ty;
        d[2] = std::log(w / static_cast<float>(stride));
        d[3] = std::log(h / static_cast<float>(stride));
        d[4] = objectness;
        d[5] = person;
        if (other_class > 0) d[5 + other_class] = other;
    }
};

void expect_box(const FaceDetection& d, cv::Rect2f box, float score) {
    EXPECT_NEAR(d.box.x, box.x, 0.01f);
    EXPECT_NEAR(d.box.y, box.y, 0.01f);
    EXPECT_NEAR(d.box.width, box.width, 0.01f);
    EXPECT_NEAR(d.box.height, box.height, 0.01f);
    EXPECT_FLOAT_EQ(d.score, score);
}

TEST(PersonDecoding, BoxesComeFromCellStrideAndScaleAndAreClippedToTheFrame) {
    // A 1280x720 frame runs at 416x234 in the canvas: r = 416 / 1280.
    const cv::Size frame(1280, 720);
    const double r = person_input_scale(frame);
    ASSERT_DOUBLE_EQ(r, 0.325);
    Output out;
    // Stride 8, cell (10, 5): centre (84, 44), 32 x 64 input pixels.
    out.set(8, 10, 5, 0.5f, 0.5f, 32, 64, 0.9f, 0.9f);
    // Stride 16, cell (20, 3): centre (328, 56), 48 x 96.
    out.set(16, 20, 3, 0.5f, 0.5f, 48, 96, 0.7f, 1.0f);
    // Stride 32, cell (12, 6) at its corner: centre (384, 192), 128 x 128; the
    // frame ends at x 1280 and y 720.
    out.set(32, 12, 6, 0.0f, 0.0f, 128, 128, 0.6f, 1.0f);
    const std::vector<FaceDetection> found = decode_yolox_people(out.rows, frame, r, 0.4f);
    ASSERT_EQ(found.size(), 3u);
    const float k = 1.0f / 0.325f;
    expect_box(found[0], {68 * k, 12 * k, 32 * k, 64 * k}, 0.81f);
    expect_box(found[1], {304 * k, 8 * k, 48 * k, 96 * k}, 0.7f);
    expect_box(found[2], {320 * k, 128 * k, 1280 - 320 * k, 720 - 128 * k}, 0.6f);
}

TEST(PersonDecoding, OnlyPeopleAboveTheThresholdCountAndOverlapsMerge) {
    const cv::Size frame(416, 416);
    Output out;
    out.set(8, 1, 1, 0.5f, 0.5f, 20, 40, 0.5f, 0.8f);                  // 0.4 exactly: not above
    out.set(8, 30, 30, 0.5f, 0.5f, 20, 40, 0.99f, 0.1f, 2, 0.99f);     // a car, not a person
    out.set(16, 10, 10, 0.5f, 0.5f, 60, 120, 0.9f, 0.95f);             // a person...
    out.set(8, 21, 21, 0.0f, 0.0f, 58, 118, 0.8f, 0.9f);               // ...seen again at stride 8
    out.set(32, 2, 10, 0.5f, 0.5f, 50, 100, 0.9f, 0.5f);               // a second person, 0.45
    const std::vector<FaceDetection> found = decode_yolox_people(out.rows, frame, 1.0, 0.4f);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FLOAT_EQ(found[0].score, 0.9f * 0.95f) << "the better of the overlapping pair, best first";
    EXPECT_FLOAT_EQ(found[1].score, 0.45f);
    EXPECT_TRUE(decode_yolox_people(out.rows, frame, 1.0, 0.9f).empty());
}

TEST(PersonDecoding, AnOutputOfAnotherShapeIsRefused) {
    const cv::Mat short_rows(3548, 85, CV_32F, cv::Scalar(0));
    const cv::Mat doubles(3549, 85, CV_64F, cv::Scalar(0));
    EXPECT_THROW(decode_yolox_people(short_rows, {640, 480}, 0.65, 0.4f), cv::Exception);
    EXPECT_THROW(decode_yolox_people(doubles, {640, 480}, 0.65, 0.4f), cv::Exception);
    EXPECT_NO_THROW(decode_yolox_people(cv::Mat(3549, 85, CV_32F, cv::Scalar(0)), {640, 480}, 0.65, 0.4f));
}

class PersonModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path dir = test::build_resource_dir();
        if (fs::exists(dir / PERSON_MODEL_FILE) && fs::exists(dir / YUNET_MODEL_FILE)) {
            person = new cv::dnn::Net(load_person_net(dir / PERSON_MODEL_FILE));
            yunet = new cv::dnn::Net(load_yunet_net(dir / YUNET_MODEL_FILE));
        }
    }
    void SetUp() override {
        ASSERT_TRUE(person && yunet) << "the model files belong in " << test::build_resource_dir();
        reset_settings_to_defaults();
    }
    static PeopleModelFinding people_model(const cv::Mat& frame) {
        return find_with_people_model(frame, *yunet, *person, YUNET_CONFIDENCE.load(), PERSON_CONFIDENCE.load());
    }
    static size_t person_count(const cv::Mat& frame) {
        return find_people(frame, *person, PERSON_CONFIDENCE.load()).size();
    }
    static inline cv::dnn::Net* person = nullptr;
    static inline cv::dnn::Net* yunet = nullptr;
};

// A portrait scaled into a grey 1280x720 frame at a known place, in colour
// and in grey: one person, boxed where the portrait is.
TEST_F(PersonModel, APortraitPlacedInAFrameIsFoundWhereItWasPlaced) {
    const cv::Mat portrait = cv::imread((test::testdata_dir() / "faces" / "officer_portrait.jpg").string());
    ASSERT_FALSE(portrait.empty());
    for (const cv::Rect place : {cv::Rect(800, 200, 300, 400), cv::Rect(40, 20, 450, 600)}) {
        SCOPED_TRACE(place);
        cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::Mat region = frame(place);
        cv::resize(portrait, region, place.size());
        cv::Mat grey;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        for (const cv::Mat& f : {frame, grey}) {
            const std::vector<FaceDetection> found = find_people(f, *person, PERSON_CONFIDENCE.load());
            ASSERT_EQ(found.size(), 1u);
            const cv::Rect2f placed(place);
            const float overlap = (found[0].box & placed).area() / (found[0].box | placed).area();
            EXPECT_GT(overlap, 0.6f) << found[0].box;
            EXPECT_GT(found[0].score, 0.4f);
        }
    }
}

struct PeopleRow {
    std::string file;
    int people = 0;
};

std::vector<PeopleRow> read_people_csv() {
    std::ifstream in(test::testdata_dir() / "faces" / "people.csv");
    std::vector<PeopleRow> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const size_t a = line.find(',');
        const size_t b = line.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        rows.push_back({line.substr(0, a), std::stoi(line.substr(a + 1, b - a - 1))});
    }
    return rows;
}

// Every photo's presence is right by both; the counts are those of the CSV
// but where a row below says otherwise: the person detector undercounts the
// collages of tight face crops (it finds whole people) and takes the monitor in
// the mirrored office for a second man; the people model counts the collages
// by their faces and, like YuNet, sees 7 in the group of 6.
TEST_F(PersonModel, LabelledPhotosAgainstTheirPeopleCounts) {
    const std::map<std::string, std::pair<int, int>> off_by = {
        // file: {person detector, people model}
        {"four_faces_grid.png", {3, 4}},
        {"six_faces_grid.png", {5, 7}},
        {"twelve_faces_grid_small.jpg", {3, 12}},
        {"office_profile_right_gray.png", {2, 1}},
    };
    const std::vector<PeopleRow> rows = read_people_csv();
    ASSERT_EQ(rows.size(), 13u);
    int person_exact = 0, model_exact = 0;
    for (const PeopleRow& row : rows) {
        SCOPED_TRACE(row.file);
        const cv::Mat image = cv::imread((test::testdata_dir() / "faces" / row.file).string());
        ASSERT_FALSE(image.empty());
        const auto expected = off_by.count(row.file) ? off_by.at(row.file) : std::make_pair(row.people, row.people);
        const int by_person = static_cast<int>(person_count(image));
        const PeopleModelFinding by_model = people_model(image);
        EXPECT_EQ(by_person, expected.first);
        EXPECT_EQ(by_model.count, expected.second);
        EXPECT_EQ(by_person > 0, row.people > 0);
        EXPECT_EQ(by_model.count > 0, row.people > 0);
        person_exact += by_person == row.people;
        model_exact += by_model.count == row.people;
    }
    EXPECT_EQ(person_exact, 9);
    EXPECT_EQ(model_exact, 12);
}

TEST_F(PersonModel, ThePersonDetectorRunsOnlyOnFramesWithoutAFace) {
    const struct {
        int faces, people, count;
    } rule[] = {{0, 0, 0}, {0, 3, 3}, {1, 0, 1}, {1, 1, 1}, {2, 7, 2}, {4, 3, 4}};
    for (const auto& c : rule) EXPECT_EQ(people_model_count(c.faces, c.people), c.count) << c.faces << " " << c.people;

    const cv::Mat face = cv::imread((test::testdata_dir() / "faces" / "man_closeup_outdoor.jpg").string());
    const cv::Mat empty = cv::imread((test::testdata_dir() / "faces" / "espresso_cup.png").string());
    const PeopleModelFinding with_face = people_model(face);
    EXPECT_EQ(with_face.faces.size(), 1u);
    EXPECT_FALSE(with_face.person_detector_ran);
    EXPECT_TRUE(with_face.people.empty());
    const PeopleModelFinding without = people_model(empty);
    EXPECT_TRUE(without.person_detector_ran);
    EXPECT_EQ(without.count, 0);
}

// People walking through a hall far from the camera, their faces a few pixels
// wide: the person detector counts them on every frame, YuNet on almost none,
// and so the people model counts someone where YuNet counts no one.
TEST_F(PersonModel, PeopleWhoseFacesDoNotShowAreCountedByThePersonDetector) {
    const std::vector<cv::Mat> frames = test::walkers_frames();
    ASSERT_FALSE(frames.empty()) << KW_FOOTAGE_VIDEO << " (Debian's opencv-doc, see scripts/deps.sh)";
    ASSERT_EQ(frames.size(), 27u);
    int no_face = 0, counted_without_face = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame at " + std::to_string(3 * i) + " s");
        EXPECT_GE(person_count(frames[i]), 3u);
        const PeopleModelFinding found = people_model(frames[i]);
        if (!found.faces.empty()) continue;
        ++no_face;
        counted_without_face += found.count > 0;
    }
    EXPECT_GE(no_face, 20);
    EXPECT_EQ(counted_without_face, no_face);
}

}  // namespace
}  // namespace kw
