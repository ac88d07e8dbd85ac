// The clip writer on FFmpeg's libraries: real files written and read back with
// libavformat (codec, pixel format, the time of every frame, the index at the
// front, the size ceiling) and with OpenCV, as a player would.

#include "core/private_file.h"
#include "tests/support/test_support.h"
#include "tests/vision/clip_probe.h"
#include "vision/ffmpeg_clip_writer.h"

extern "C" {
#include <libavutil/log.h>
}

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kw::test {
namespace {

namespace fs = std::filesystem;

const ClipCodec& row(const std::string& name) {
    for (const ClipCodec& c : CLIP_CODECS) {
        if (name == c.name) return c;
    }
    throw std::runtime_error("no codec row " + name);
}

// A picture that moves: a square at a place given by `i`.
cv::Mat moving_frame(int i, cv::Size size = cv::Size(320, 240)) {
    cv::Mat frame(size, CV_8UC3, cv::Scalar(30, 60, 90));
    const int side = size.height / 4;
    const int x = (i * 7) % (size.width - side);
    cv::rectangle(frame, cv::Rect(x, size.height / 3, side, side), cv::Scalar(200, 220, 240), cv::FILLED);
    return frame;
}

int frames_read_by_opencv(const fs::path& path) {
    cv::VideoCapture in(path.string());
    int n = 0;
    for (cv::Mat f; in.read(f);) ++n;
    return n;
}

ClipFormat format_of(cv::Size size, double fps) {
    ClipFormat f;
    f.size = size;
    f.fps = fps;
    f.longest_seconds = 30.0;
    return f;
}

bool private_file(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return true;
#else
    const auto p = fs::status(path).permissions();
    return (p & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(FfmpegClipWriter, EveryFrameKeepsItsTimeInAFragmentedH264Mp4ReadableByItsOwnerOnly) {
    TempWorkDir work;
    // Frames at 30 fps, a slow pass that missed 1.4 s of frames, and a frame
    // whose time does not move on (it goes right after the one before).
    const std::vector<double> stamps = {0.0, 1 / 30.0, 2 / 30.0, 1.5, 1.5 + 1 / 30.0, 1.5 + 1 / 30.0, 3.0};
    auto writer = open_ffmpeg_clip_writer("clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 30.0));
    ASSERT_TRUE(writer->is_opened());
    EXPECT_TRUE(private_file("clip.mp4")) << "made for its owner only from the start";
    for (size_t i = 0; i < stamps.size(); ++i) writer->write(moving_frame(static_cast<int>(i)), stamps[i]);
    writer->release();
    EXPECT_TRUE(writer->completed());
    writer->write(moving_frame(99), 4.0);  // ignored after release

    const ClipProbe p = probe_clip("clip.mp4");
    ASSERT_TRUE(p.opened);
    EXPECT_NE(p.container.find("mp4"), std::string::npos) << p.container;
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.pixel_format, "yuv420p");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    ASSERT_EQ(p.frame_times.size(), stamps.size());
    for (size_t i = 0; i < stamps.size(); ++i) {
        if (i == 5) {
            EXPECT_GT(p.frame_times[i], p.frame_times[i - 1]);
            EXPECT_LT(p.frame_times[i], p.frame_times[i - 1] + 0.001);
        } else {
            EXPECT_NEAR(p.frame_times[i] - p.frame_times[0], stamps[i], 0.0005) << "frame " << i;
        }
    }
    EXPECT_NEAR(p.span, 3.0, 0.0005);
    // The index up front, then fragments of about a second, so that what was
    // written before a kill plays; the fragments' own index at the end.
    const auto boxes = mp4_top_level_boxes("clip.mp4");
    ASSERT_GE(boxes.size(), 5u) << ::testing::PrintToString(boxes);
    EXPECT_EQ(std::vector<std::string>(boxes.begin(), boxes.begin() + 4),
              (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 2) << "a fragment before the gap, one after";
    EXPECT_EQ(boxes.back(), "mfra");
    EXPECT_TRUE(private_file("clip.mp4"));
    EXPECT_EQ(frames_read_by_opencv("clip.mp4"), static_cast<int>(stamps.size()));
}

// At a steady rate the container's duration is the clip's length, the last
// frame lasting one frame at the nominal rate, as a player shows it. While it
// is written, the file is synced every CLIP_SYNC_EVERY_SEC of its time.
TEST(FfmpegClipWriter, TheDurationOfAFragmentedClipIsItsLengthAndItIsSyncedAsItGrows) {
    TempWorkDir work;
    std::mutex m;
    std::vector<double> synced_at;  // clip time of each sync of clip.mp4
    double written = 0;
    observe_file_syncs_for_tests([&](const fs::path& path) {
        std::lock_guard lock(m);
        if (path.filename() == "clip.mp4") synced_at.push_back(written);
    });
    auto writer = open_ffmpeg_clip_writer("clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 20.0));
    ASSERT_TRUE(writer->is_opened());
    for (int i = 0; i < 100; ++i) {
        written = i / 20.0;
        writer->write(moving_frame(i), written);
    }
    observe_file_syncs_for_tests({});
    EXPECT_EQ(synced_at, (std::vector<double>{2.0, 4.0}));
    writer->release();
    ASSERT_TRUE(writer->completed());
    const ClipProbe p = probe_clip("clip.mp4");
    EXPECT_NEAR(p.duration, 5.0, 0.001);
    EXPECT_EQ(p.frame_times.size(), 100u);
}

#ifndef _WIN32
// The child of the test below: writes 10 s of a 20 fps clip into the folder
// it is given, as fast as it can, says so on its standard output, and waits
// to be killed.
TEST(FfmpegClipWriterChild, DISABLED_WritesAndWaitsForTheKill) {
    const char* dir = std::getenv("KW_CLIP_CHILD_DIR");
    ASSERT_NE(dir, nullptr);
    fs::current_path(dir);
    auto writer = open_ffmpeg_clip_writer("clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 20.0));
    ASSERT_TRUE(writer->is_opened());
    for (int i = 0; i < 200; ++i) writer->write(moving_frame(i), i / 20.0);
    std::fputs("written\n", stdout);
    std::fflush(stdout);
    for (;;) pause();
}

// A clip being written when the process is killed (SIGKILL: the
// out-of-memory killer, or a power cut short of the page cache) plays up to
// its last whole fragment: all but the last second or two before the kill.
TEST(FfmpegClipWriter, AClipWhoseWriterIsKilledPlaysUpToTheSecondsBeforeTheKill) {
    TempWorkDir work;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("KW_CLIP_CHILD_DIR", work.path().c_str(), 1);
        execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=FfmpegClipWriterChild.DISABLED_WritesAndWaitsForTheKill", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buf[64];
    for (ssize_t n; said.find("written") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_NE(said.find("written"), std::string::npos) << said;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const ClipProbe p = probe_clip("clip.mp4");
    ASSERT_TRUE(p.opened) << "no index up front: the clip would not open";
    EXPECT_EQ(p.codec, "h264");
    ASSERT_FALSE(p.frame_times.empty());
    EXPECT_LT(p.frame_times.front(), 0.25) << "from the start (the encoder's reordering delay aside)";
    EXPECT_GE(p.span, 8.0) << "of the 10 s written, at most the last second or two are lost";
    EXPECT_GE(frames_read_by_opencv("clip.mp4"), 160);

    // A fragment cut off in the middle (a kill while the system wrote it) is
    // dropped by the start that finds the clip; the whole ones stay.
    const auto whole_size = fs::file_size("clip.mp4");
    {
        std::ofstream tail("clip.mp4", std::ios::binary | std::ios::app);
        const char head[8] = {0, 0, 0x40, 0, 'm', 'o', 'o', 'f'};
        tail.write(head, 8);
        tail << std::string(100, 'x');
    }
    EXPECT_TRUE(keep_whole_fragments("clip.mp4"));
    EXPECT_EQ(fs::file_size("clip.mp4"), whole_size);
    EXPECT_EQ(probe_clip("clip.mp4").frame_times.size(), p.frame_times.size());
}
#endif

// What keep_whole_fragments keeps of a file, by its top-level boxes.
TEST(ClipSalvage, OnlyWholeFragmentsAfterTheIndexAreKept) {
    TempWorkDir work;
    const auto box = [](const char* type, std::uint32_t length, size_t written) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
        b += type;
        b.resize(std::min<size_t>(written, length), 'x');
        return b;
    };
    const std::string ftyp = box("ftyp", 24, 24), moov = box("moov", 40, 40), moof = box("moof", 30, 30),
                      mdat = box("mdat", 50, 50);
    struct Case {
        const char* name;
        std::string bytes;
        bool kept;
        size_t size;  // after, when kept
    };
    const Case cases[] = {
        {"whole fragments", ftyp + moov + moof + mdat + moof + mdat, true, 24 + 40 + 160},
        {"frames cut short", ftyp + moov + moof + mdat + moof + box("mdat", 50, 20), true, 24 + 40 + 80},
        {"an index without frames", ftyp + moov + moof + mdat + moof, true, 24 + 40 + 80},
        {"a header cut short", ftyp + moov + moof + mdat + std::string("\0\0", 2), true, 24 + 40 + 80},
        {"no whole fragment", ftyp + moov + moof + box("mdat", 50, 10), false, 0},
        {"no index", ftyp + box("free", 8, 8) + box("mdat", 0, 8), false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream f("c.mp4", std::ios::binary | std::ios::trunc);
            f << c.bytes;
        }
        EXPECT_EQ(keep_whole_fragments("c.mp4"), c.kept);
        EXPECT_EQ(fs::file_size("c.mp4"), c.kept ? c.size : c.bytes.size()) << "a clip not kept is left as it is";
    }
}

// The colour conversion writes into one buffer for the whole clip: the
// encoder copies each frame, and the writer drops its own reference before it
// asks whether the buffer is free.
TEST(FfmpegClipWriter, TheConversionBufferIsTakenOncePerClip) {
    TempWorkDir work;
    auto writer = open_ffmpeg_clip_writer("clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 30.0));
    ASSERT_TRUE(writer->is_opened());
    const std::uint64_t before = ffmpeg_conversion_buffers_for_tests();
    for (int i = 0; i < 30; ++i) writer->write(moving_frame(i), i / 30.0);
    const std::uint64_t taken = ffmpeg_conversion_buffers_for_tests() - before;
    writer->release();
    EXPECT_TRUE(writer->completed());
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(frames_read_by_opencv("clip.mp4"), 30);
}

// Whatever stands where the clip is to be made (a clip kept for the user, a
// link to a file elsewhere) is left as it is, never removed or written
// through: the writer does not open, and a free name is the caller's to find.
TEST(FfmpegClipWriter, NothingAtTheClipsNameIsRemovedOrWrittenThrough) {
    TempWorkDir work;
    {
        std::ofstream out("elsewhere", std::ios::binary);
        out << "keep";
    }
    fs::copy_file("elsewhere", "kept.mp4");
    std::vector<std::string> names = {"kept.mp4"};
#ifndef _WIN32
    // (Making a link on Windows needs a right ordinary users lack.)
    fs::permissions("elsewhere", static_cast<fs::perms>(0644), fs::perm_options::replace);
    fs::create_symlink("elsewhere", "link.mp4");
    names.push_back("link.mp4");
#endif
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto writer = open_ffmpeg_clip_writer(name, row("avc1"), format_of(cv::Size(320, 240), 30.0));
        EXPECT_FALSE(writer->is_opened());
        writer->release();
        auto cv_writer = open_cv_clip_writer(name, row("mp4v"), format_of(cv::Size(320, 240), 30.0));
        EXPECT_FALSE(cv_writer->is_opened());
        cv_writer->release();
        std::ifstream in(name, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");
    }
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink("link.mp4"));
    EXPECT_EQ(fs::status("elsewhere").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
#endif
}

TEST(FfmpegClipWriter, EachRowOfTheCodecTableWritesItsOwnFormatOrDoesNotOpen) {
    struct Case {
        const char* row;
        bool opens;
        const char* codec;
        const char* tag;
        bool mp4;
    };
    const bool have_openh264 = avcodec_find_encoder_by_name("libopenh264") != nullptr;
    const Case cases[] = {
        {"avc1", true, "h264", "avc1", true},
        {"H264", have_openh264, "h264", "avc1", true},
        {"mp4v", true, "mpeg4", "mp4v", true},
        {"XVID", true, "mpeg4", "XVID", false},  // libxvid where the library has it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        TempWorkDir work;
        const ClipCodec& codec = row(c.row);
        const std::string path = std::string("clip") + codec.extension;
        auto writer = open_ffmpeg_clip_writer(path, codec, format_of(cv::Size(320, 240), 15.0));
        ASSERT_EQ(writer->is_opened(), c.opens);
        if (!c.opens) {
            EXPECT_FALSE(fs::exists(path)) << "a row that fails leaves no file";
            continue;
        }
        for (int i = 0; i < 10; ++i) writer->write(moving_frame(i), i / 15.0);
        writer->release();
        EXPECT_TRUE(writer->completed());
        const ClipProbe p = probe_clip(path);
        ASSERT_TRUE(p.opened);
        EXPECT_EQ(p.container.find("mp4") != std::string::npos, c.mp4) << p.container;
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.codec_tag, c.tag);
        EXPECT_EQ(p.pixel_format, "yuv420p");
        EXPECT_EQ(p.frame_times.size(), 10u);
        EXPECT_NEAR(p.span, 9 / 15.0, 0.002);
        EXPECT_GE(p.duration, 9 / 15.0 - 0.002);
        EXPECT_LE(p.duration, 10 / 15.0 + 0.002);
        EXPECT_TRUE(private_file(path));
        EXPECT_EQ(frames_read_by_opencv(path), 10);
    }
}

// The picture comes back in its colours, whatever form the frame came in:
// colour at the clip's size (converted by OpenCV), and frames of another size,
// grey or with an alpha channel (converted by swscale).
TEST(FfmpegClipWriter, FramesComeBackInTheirColours) {
    const cv::Scalar bgr(40, 90, 200);
    struct Case {
        const char* name;
        cv::Mat frame;
        cv::Scalar expected;
    };
    cv::Mat bgra(240, 320, CV_8UC4, cv::Scalar(bgr[0], bgr[1], bgr[2], 255));
    const Case cases[] = {
        {"colour", cv::Mat(240, 320, CV_8UC3, bgr), bgr},
        {"colour, other size", cv::Mat(120, 160, CV_8UC3, bgr), bgr},
        {"grey", cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)), cv::Scalar(128, 128, 128)},
        {"with alpha", bgra, bgr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        auto writer = open_ffmpeg_clip_writer("clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 10.0));
        ASSERT_TRUE(writer->is_opened());
        for (int i = 0; i < 3; ++i) writer->write(c.frame, i / 10.0);
        writer->release();
        ASSERT_TRUE(writer->completed());
        cv::VideoCapture in("clip.mp4");
        cv::Mat back;
        ASSERT_TRUE(in.read(back));
        EXPECT_EQ(back.size(), cv::Size(320, 240));
        const cv::Scalar mean = cv::mean(back);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(mean[ch], c.expected[ch], 6.0) << "channel " << ch;
    }
}

// Noise that changes in every frame is the hardest picture there is to
// compress: 30 s of it at 1080p and 20 fps stays under the cap.
TEST(FfmpegClipWriter, ThirtySecondsOfNoiseAt1080pStayUnderTheSizeCap) {
    TempWorkDir work;
    const cv::Size size(1920, 1080);
    auto writer = open_ffmpeg_clip_writer("noise.mp4", row("avc1"), format_of(size, 20.0));
    ASSERT_TRUE(writer->is_opened());
    cv::Mat frame(size, CV_8UC3);
    cv::RNG rng(20);
    for (int i = 0; i <= 600; ++i) {
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        writer->write(frame, i / 20.0);
    }
    writer->release();
    ASSERT_TRUE(writer->completed());
    const ClipProbe p = probe_clip("noise.mp4");
    EXPECT_EQ(p.frame_times.size(), 601u);
    EXPECT_NEAR(p.span, 30.0, 0.001);
    RecordProperty("bytes", std::to_string(p.bytes));
    EXPECT_LE(p.bytes, static_cast<std::uintmax_t>(CLIP_MAX_BYTES));
    EXPECT_GT(p.bytes, static_cast<std::uintmax_t>(CLIP_MAX_BYTES / 2)) << "the ceiling, not the picture, set the size";
}

TEST(FfmpegClipWriter, RateCeilingFollowsTheClipLengthAndTheCap) {
    for (const double seconds : {10.0, 30.0, 60.0}) {
        SCOPED_TRACE(seconds);
        ClipFormat f = format_of(cv::Size(1920, 1080), 30.0);
        f.longest_seconds = seconds;
        const RateCeiling c = clip_rate_ceiling(f);
        // A clip 1 s longer than the longest, at the ceiling, plus a full
        // buffer, still fits.
        const double bytes = (c.max_bitrate * (seconds + 1.0) + c.buffer_bits) / 8.0;
        EXPECT_LT(bytes, static_cast<double>(CLIP_MAX_BYTES));
        EXPECT_GT(bytes, 0.8 * static_cast<double>(CLIP_MAX_BYTES)) << "not needlessly low";
    }
}

TEST(FfmpegClipWriter, PresetFollowsTheFrameSize) {
    EXPECT_STREQ(default_h264_preset(cv::Size(320, 240)), "superfast");
    EXPECT_STREQ(default_h264_preset(cv::Size(640, 480)), "superfast");
    EXPECT_STREQ(default_h264_preset(cv::Size(800, 600)), "ultrafast");
    EXPECT_STREQ(default_h264_preset(cv::Size(1280, 720)), "ultrafast");
    EXPECT_STREQ(default_h264_preset(cv::Size(1920, 1080)), "ultrafast");
}

// FFmpeg's own messages reach the log as whole lines with their time, as the
// program's do; what the level filters out (below errors) does not.
TEST(FfmpegClipWriter, FfmpegsMessagesReachTheLogAsTimedLines) {
    TempWorkDir work;
    std::streambuf* old_out = std::cout.rdbuf();
    std::streambuf* old_err = std::cerr.rdbuf();
    setup_logging();  // std::cerr through the tee, as in the program
    std::vector<std::string> lines;
    {
        LogCapture log;
        open_ffmpeg_clip_writer("clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 30.0))->release();
        av_log(nullptr, AV_LOG_ERROR, "ffmpeg: %s", "a message in pieces, ");
        av_log(nullptr, AV_LOG_ERROR, "its end\n");
        av_log(nullptr, AV_LOG_INFO, "ffmpeg: statistics\n");
        std::istringstream in(log.text());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has_log_time(lines[0])) << lines[0];
    EXPECT_EQ(without_log_time(lines[0]), "ffmpeg: a message in pieces, its end");
}

TEST(FfmpegClipWriter, FileThatCannotBeMadeLeavesTheWriterClosed) {
    TempWorkDir work;
    auto writer = open_ffmpeg_clip_writer("no-such-folder/clip.mp4", row("avc1"), format_of(cv::Size(320, 240), 30.0));
    EXPECT_FALSE(writer->is_opened());
    writer->write(moving_frame(0), 0.0);
    writer->release();
}

#ifndef _WIN32
// A file that cannot grow (a full disk, here a file-size limit) is reported
// as not completed.
TEST(FfmpegClipWriter, ClipCutShortByAFailingWriteIsNotCompleted) {
    TempWorkDir work;
    auto writer = open_ffmpeg_clip_writer("cut.mp4", row("avc1"), format_of(cv::Size(320, 240), 30.0));
    ASSERT_TRUE(writer->is_opened());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    cv::Mat frame(240, 320, CV_8UC3);
    cv::RNG rng(3);
    for (int i = 0; i < 90; ++i) {
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        writer->write(frame, i / 30.0);
    }
    writer->release();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_FALSE(writer->completed());
}
#endif

TEST(ClipWriterSeam, TheBuildWritesWithFfmpegAndTheInstalledOpenerTakesOver) {
    TempWorkDir work;
    EXPECT_STREQ(clip_writer_library(), "FFmpeg");
    int calls = 0;
    install_clip_writer_opener([&](const std::string& path, const ClipCodec& codec, const ClipFormat& format) {
        ++calls;
        return open_cv_clip_writer(path, codec, format);
    });
    auto writer = open_clip_writer("cv.avi", row("XVID"), format_of(cv::Size(320, 240), 15.0));
    install_clip_writer_opener({});
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(writer->is_opened());
    EXPECT_TRUE(private_file("cv.avi"));
    for (int i = 0; i < 5; ++i) writer->write(moving_frame(i), i / 15.0);
    writer->release();
    EXPECT_TRUE(writer->completed());
    EXPECT_EQ(frames_read_by_opencv("cv.avi"), 5);
}

}  // namespace
}  // namespace kw::test
