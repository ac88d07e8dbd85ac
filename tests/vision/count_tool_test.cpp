// Runs the built kestrelwatch-count as a user would and reads what it prints.

#include "tests/support/test_support.h"
#include "tests/vision/face_manifest.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace kw {
namespace {
namespace fs = std::filesystem;

// Result of one run. The status -1 stands for a run that did not end in a normal exit, so it
// cannot pass for 0, 1 or 2, the exit codes the tests expect.
struct RunResult {
    int status = -1;
    std::vector<std::string> out_lines;
    std::string err;
};

// Reads bytes unchanged, so a CR before the line feed survives and run_count has to strip it. A
// file that cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the tool with `args` from the current (temporary) working directory.
RunResult run_count(const std::vector<std::string>& args) {
    // The tool's path is a string literal joined in by the preprocessor. The quotes keep a path
    // with spaces in one piece.
    std::string command = "\"" KW_COUNT_TOOL "\"";
    for (const std::string& a : args) command += " \"" + a + "\"";
    // Both names are fixed, so each run overwrites the last one's output. That is why run_count
    // reads both files before it returns.
    command += " >count_out.txt 2>count_err.txt";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd.exe strips one pair of outer quotes
#endif
    const int raw = std::system(command.c_str());
    RunResult r;
#ifdef _WIN32
    r.status = raw;
#else
    // std::system gives a wait status here, not the exit code: on Linux an exit with 1 arrives as
    // 256.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    std::istringstream out(read_text("count_out.txt"));
    // On Windows the tool writes text as the console does, CR LF.
    for (std::string line; std::getline(out, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        r.out_lines.push_back(line);
    }
    r.err = read_text("count_err.txt");
    return r;
}

// Splits "FILE<TAB>RESULT".
std::pair<std::string, std::string> split_line(const std::string& line) {
    // A line without a tab gives an empty result, which is_count rejects, so malformed output
    // fails a check instead of reaching std::stoi.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return {line, ""};
    return {line.substr(0, tab), line.substr(tab + 1)};
}

// Digits only: "ERROR", "-1" and the empty string are refused. Tests assert this before std::stoi,
// which would throw on text that is not a number.
bool is_count(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Keeps the photos a cascade can be held to: those with no face and those with exactly one frontal
// face. Other rows of the manifest are used only by the DNN and YuNet tests.
class CountTool : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& p : test::read_face_manifest())
            if (p.faces == 0 || test::single_frontal(p)) cascade_photos_.push_back(p);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use the
        // first photo without checking.
        ASSERT_GE(cascade_photos_.size(), 7u);
    }
    test::TempWorkDir work_;
    std::vector<test::LabelledPhoto> cascade_photos_;
};

TEST_F(CountTool, HaarCountsEachPhotoAndMarksUnreadableFilesAfterCountingTheRest) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool starts. missing.png is never created, which covers an absent file beside an undecodable
    // one.
    std::ofstream("not_an_image.jpg") << "plain text, not a picture\n";
    // The unreadable files sit between the photos: the photos after them must
    // still be counted.
    std::vector<std::string> args = {"--model", "Haar", cascade_photos_[0].path.string(),
                                     "not_an_image.jpg", "missing.png"};
    for (size_t i = 1; i < cascade_photos_.size(); ++i) args.push_back(cascade_photos_[i].path.string());

    const RunResult r = run_count(args);
    EXPECT_EQ(r.status, 1);
    // The first two arguments are the option and its value. With seven photos there are 11
    // arguments and 9 expected lines.
    const size_t files = args.size() - 2;
    ASSERT_EQ(r.out_lines.size(), files) << r.err;
    for (size_t i = 0; i < files; ++i) {
        const auto [file, result] = split_line(r.out_lines[i]);
        EXPECT_EQ(file, args[i + 2]) << "lines in argument order";
        if (file == "not_an_image.jpg" || file == "missing.png") {
            EXPECT_EQ(result, "ERROR");
            continue;
        }
        ASSERT_TRUE(is_count(result)) << r.out_lines[i];
        const test::LabelledPhoto& p = i == 0 ? cascade_photos_[0] : cascade_photos_[i - 2];
        SCOPED_TRACE(p.file);
        // A cascade may report extra rectangles on a photo with a face, so only a lower bound is
        // checked there.
        if (p.faces == 0) {
            EXPECT_EQ(std::stoi(result), 0);
        } else {
            EXPECT_GE(std::stoi(result), 1);
        }
    }
    EXPECT_NE(r.err.find("missing.png"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not_an_image.jpg"), std::string::npos) << r.err;
}

TEST_F(CountTool, HaarIsTheDefaultAndAllReadableFilesExitZero) {
    const test::LabelledPhoto& empty = cascade_photos_.front();
    // The exact line expected below ends in 0, so the first photo kept from the manifest must be
    // one without faces.
    ASSERT_EQ(empty.faces, 0);
    const RunResult r = run_count({empty.path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out_lines.size(), 1u);
    EXPECT_EQ(r.out_lines[0], empty.path.string() + "\t0");
}

TEST_F(CountTool, DnnCountsEveryPhotoWithinOneOfItsLabel) {
    const fs::path dir = test::build_resource_dir();
    ASSERT_TRUE(fs::exists(dir / "deploy.prototxt.txt") && fs::exists(dir / "res10_300x300_ssd_iter_140000.caffemodel"))
        << "DNN model files not found in " << dir;
    const std::vector<test::LabelledPhoto> photos = test::read_face_manifest();
    std::vector<std::string> args = {"--model", "DNN"};
    for (const auto& p : photos) args.push_back(p.path.string());
    const RunResult r = run_count(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out_lines.size(), photos.size()) << r.err;
    for (size_t i = 0; i < photos.size(); ++i) {
        const auto [file, result] = split_line(r.out_lines[i]);
        EXPECT_EQ(file, photos[i].path.string());
        ASSERT_TRUE(is_count(result)) << r.out_lines[i];
        // A label of 3 accepts 2, 3 or 4. A photo without faces may therefore read as 1 here,
        // which the YuNet test does not allow.
        EXPECT_LE(std::abs(std::stoi(result) - photos[i].faces), 1) << r.out_lines[i];
    }
}

TEST_F(CountTool, YuNetIsExactOnTwelveOfTheThirteenPhotosAndRightOnPresenceOnAll) {
    ASSERT_TRUE(fs::exists(test::build_resource_dir() / "face_detection_yunet_2022mar.onnx"))
        << "YuNet model file not found in " << test::build_resource_dir();
    const std::vector<test::LabelledPhoto> photos = test::read_face_manifest();
    std::vector<std::string> args = {"--model", "YuNet"};
    for (const auto& p : photos) args.push_back(p.path.string());
    const RunResult r = run_count(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out_lines.size(), photos.size()) << r.err;
    int exact = 0;
    for (size_t i = 0; i < photos.size(); ++i) {
        const auto [file, result] = split_line(r.out_lines[i]);
        EXPECT_EQ(file, photos[i].path.string());
        ASSERT_TRUE(is_count(result)) << r.out_lines[i];
        const int count = std::stoi(result);
        // The comparison adds 1 for an exact match and 0 otherwise.
        exact += count == photos[i].faces;
        // Checked on every photo, so the one inexact count allowed below may be a wrong number of
        // faces but not a face missed altogether or invented.
        EXPECT_EQ(count > 0, photos[i].faces > 0) << r.out_lines[i];
    }
    // Pins the size of the set, because "at least 12" means one miss only while there are 13
    // photos.
    EXPECT_EQ(photos.size(), 13u);
    EXPECT_GE(exact, 12);
}

// Real footage of people far off in a hall (a frame every 3 s at 1280x720):
// the person detector counts people on every frame; where YuNet counts no
// one, the people model still counts someone.
TEST_F(CountTool, PeopleAndPersonCountWalkersWhoseFacesDoNotShow) {
    const std::vector<cv::Mat> frames = test::walkers_frames();
    ASSERT_FALSE(frames.empty()) << KW_FOOTAGE_VIDEO << " (Debian's opencv-doc, see scripts/deps.sh)";
    std::vector<std::string> files;
    for (size_t i = 0; i < frames.size(); ++i) {
        files.push_back("walkers_" + std::to_string(i) + ".png");
        // PNG is lossless, so every model gets the same pixels that were decoded from the video.
        ASSERT_TRUE(cv::imwrite(files.back(), frames[i]));
    }
    // counts[model][i] belongs to files[i]. The size assertion in the loop keeps the three lists
    // equally long, so they can be indexed together afterwards.
    std::map<std::string, std::vector<int>> counts;
    for (const char* model : {"YuNet", "People", "Person"}) {
        std::vector<std::string> args = {"--model", model};
        args.insert(args.end(), files.begin(), files.end());
        const RunResult r = run_count(args);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out_lines.size(), files.size()) << r.err;
        for (size_t i = 0; i < files.size(); ++i) {
            const auto [file, result] = split_line(r.out_lines[i]);
            EXPECT_EQ(file, files[i]);
            ASSERT_TRUE(is_count(result)) << r.out_lines[i];
            counts[model].push_back(std::stoi(result));
        }
    }
    int no_face = 0, people_there = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_GE(counts["Person"][i], 1) << files[i];
        // Frames where YuNet finds a face say nothing about hidden faces, so the People count is
        // judged only on the rest.
        if (counts["YuNet"][i] > 0) continue;
        ++no_face;
        people_there += counts["People"][i] > 0;
    }
    EXPECT_EQ(files.size(), 27u);
    EXPECT_GE(no_face, 20);
    // This is a minimum, not a rule for each frame: with 22 faceless frames, People may miss two.
    EXPECT_GE(people_there, 20);
}

TEST_F(CountTool, UsageErrorsPrintNothingOnStandardOutputAndFail) {
    // In order: nothing at all, an option without its value, an unknown model, an unknown option,
    // a model without files, a model name in the wrong case, and the "=" form. Model names are
    // thus case-sensitive.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--model"},
        {"--model", "Cascade", cascade_photos_[0].path.string()},
        {"--fast", cascade_photos_[0].path.string()},
        {"--model", "DNN"},
        {"--model", "yunet", cascade_photos_[0].path.string()},
        {"--model=people", cascade_photos_[0].path.string()},
    };
    for (const auto& args : cases) {
        const RunResult r = run_count(args);
        SCOPED_TRACE(args.empty() ? std::string("(no arguments)") : args[0]);
        // Status 2 keeps a wrong command line apart from status 1, which reports unreadable files.
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out_lines.empty());
        EXPECT_NE(r.err.find("使い方: kestrelwatch-count"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace kw
