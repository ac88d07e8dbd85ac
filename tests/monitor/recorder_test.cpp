// The clip recorder inside the monitoring pass: real files written by the
// build's clip writer and read back, the fake clock, and the outbox posting to
// a local server.

#include "monitor_test_util.h"

#include "monitor/clip_left_open.h"
#include "monitor/recording_commands.h"
#include "tests/support/http_test_server.h"

#include <opencv2/videoio.hpp>

#ifdef KW_HAVE_FFMPEG
#include "tests/vision/clip_probe.h"
#endif

#include <filesystem>
#include <fstream>
#include <regex>

namespace kw::test {
namespace {

namespace fs = std::filesystem;

// Every clip the recorder opened: its path, the frames written, their times
// by the clock and the times they were stamped with.
struct WrittenClip {
    std::string path;
    std::string fourcc;
    double fps = 0;
    cv::Size size;
    std::vector<double> frame_times;
    bool released = false;
    std::vector<double> stamps;
};

// Wraps the real writer and keeps a record of what went into the file.
class RecordingWriter : public ClipWriter {
public:
    RecordingWriter(std::unique_ptr<ClipWriter> inner, WrittenClip* record) : inner_(std::move(inner)), record_(record) {}
    bool is_opened() const override { return inner_->is_opened(); }
    void write(const cv::Mat& frame, double seconds) override {
        inner_->write(frame, seconds);
        record_->frame_times.push_back(clock().now());
        record_->stamps.push_back(seconds);
    }
    void release() override {
        inner_->release();
        record_->released = true;
    }
    bool completed() const override { return inner_->completed(); }

private:
    std::unique_ptr<ClipWriter> inner_;
    WrittenClip* record_;
};

// A real writer whose frames never reach the file, as on a full disk.
class LosesWrites : public ClipWriter {
public:
    explicit LosesWrites(std::unique_ptr<ClipWriter> inner) : inner_(std::move(inner)) {}
    bool is_opened() const override { return inner_->is_opened(); }
    void write(const cv::Mat&, double) override {}
    void release() override { inner_->release(); }
    bool completed() const override { return inner_->completed(); }

private:
    std::unique_ptr<ClipWriter> inner_;
};

class NeverOpens : public ClipWriter {
public:
    bool is_opened() const override { return false; }
    void write(const cv::Mat&, double) override { ADD_FAILURE() << "write on a writer that is not open"; }
    void release() override {}
};

std::string fourcc_text(int fourcc) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return s;
}

struct ReadBack {
    int frames = 0;
    cv::Size size;
    double fps = 0;
};

ReadBack read_back(const std::string& path) {
    ReadBack r;
    cv::VideoCapture in(path);
    r.fps = in.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (in.read(frame)) {
        ++r.frames;
        r.size = frame.size();
    }
    return r;
}

std::vector<std::string> rec_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("rec_", 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class RecorderTest : public MonitorFixture {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        rig.frames_for = [](int) {
            std::vector<cv::Mat> frames;
            for (int i = 0; i < 50; ++i) frames.push_back(moving_square_frame(i));
            return frames;
        };
        loop.count_faces = [this](const cv::Mat&) {
            ++counter_calls;
            return 0;
        };
        loop.recorder.open_writer = [this](const std::string& path, const ClipCodec& codec,
                                              const ClipFormat& format) -> std::unique_ptr<ClipWriter> {
            attempts.push_back(std::string(codec.name) + " " + path);
            if (!codec_allowed(codec.name)) return std::make_unique<NeverOpens>();
            auto inner = open_clip_writer(path, codec, format);
            if (!inner->is_opened()) return inner;
            clips.push_back(
                std::make_unique<WrittenClip>(WrittenClip{path, codec.name, format.fps, format.size, {}, false, {}}));
            return std::make_unique<RecordingWriter>(std::move(inner), clips.back().get());
        };
        loop.recorder.clip_sink = [this](const std::string& path, int n) { uploads.emplace_back(path, n); };
    }
    void TearDown() override {
        state().is_recording = false;
        release_for_teardown();
        MonitorFixture::TearDown();
    }

    void start_recording(double seconds) {
        state().recording_end_time = fake_clock.now() + seconds;
        state().is_recording = true;
    }
    // Passes at `fps` frames a second of virtual time until the recording
    // ends (at most `limit` passes).
    int record_until_done(double fps = 10.0, int limit = 5000) {
        int n = 0;
        while (state().is_recording && n < limit) {
            timed_passes(1, 1.0 / fps - 0.01);
            ++n;
        }
        return n;
    }
    const WrittenClip* clip_for(const std::string& path) const {
        for (const auto& c : clips) {
            if (c->path == path) return c.get();
        }
        return nullptr;
    }

    std::function<bool(const std::string& fourcc)> codec_allowed = [](const std::string&) { return true; };
    int counter_calls = 0;
    std::vector<std::string> attempts;
    std::vector<std::unique_ptr<WrittenClip>> clips;
    std::vector<std::pair<std::string, int>> uploads;
};

TEST_F(RecorderTest, OneMinuteGivesTwoClipsThenTheEndLineAndCompletionPost) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    rig.fps = 10.0;
    LogCapture log;
    start_recording(60.0);
    const double end_time = state().recording_end_time;
    record_until_done(10.0);

    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].second, 1);
    EXPECT_EQ(uploads[1].second, 2);
    const WrittenClip* first = clip_for(uploads[0].first);
    const WrittenClip* second = clip_for(uploads[1].first);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->released && second->released);

    // Clip #1 ends on the first frame at or past 30 s; clip #2 on the first
    // frame at or past the end time.
    const double len1 = first->frame_times.back() - first->frame_times.front();
    EXPECT_GE(len1, CHUNK_DURATION_SEC);
    EXPECT_LT(len1, CHUNK_DURATION_SEC + 0.1 + 1e-6);
    EXPECT_GE(second->frame_times.back(), end_time);
    EXPECT_LT(second->frame_times[second->frame_times.size() - 2], end_time);
    EXPECT_GT(second->frame_times.front(), first->frame_times.back()) << "the next pass opens clip #2";

    for (const WrittenClip* c : {first, second}) {
        SCOPED_TRACE(c->path);
        EXPECT_DOUBLE_EQ(c->fps, 10.0);
        const ReadBack r = read_back(c->path);
        EXPECT_EQ(r.size, cv::Size(320, 240)) << "the camera's frame size";
        EXPECT_EQ(r.frames, static_cast<int>(c->frame_times.size())) << "every frame written is in the file";
    }

    const auto lines = log.lines();
    EXPECT_TRUE(has_line(lines, "録画クリップ #1 を開始 (FPS: 10.00): " + first->path));
    EXPECT_TRUE(has_line(lines, "録画クリップ #1 を終了。アップロードを開始します。"));
    EXPECT_TRUE(has_line(lines, "録画クリップ #2 を開始 (FPS: 10.00): " + second->path));
    EXPECT_TRUE(has_line(lines, "録画クリップ #2 を終了。アップロードを開始します。"));
    EXPECT_EQ(lines.back(), "指定時間の録画が完了しました。");
    EXPECT_FALSE(state().is_recording);
    EXPECT_EQ(loop.recorder.chunk_number, 1);
    EXPECT_EQ(counter_calls, 0) << "no mode: nothing is detected";

    // The completion post waits in the clip lane; sent, it is the lane's only post.
    EXPECT_EQ(server.request_count(), 0u) << "the pass never waits for a post";
    deliver();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].form(),
              (std::map<std::string, std::string>{{"content", "✅ **指定時間の録画が完了しました。**"}, {"flags", "4096"}}));
}

// The camera goes away ten seconds into a one-minute recording and stays away.
// Once its reads have failed for 5 s it is released, and the clip recorded so
// far is completed and handed on then, not when the camera comes back; the
// recording's own time goes on, so its end comes on time with its line and
// post although no frame arrives.
TEST_F(RecorderTest, ACameraGoneDuringARecordingHandsOnTheClipAndTheRecordingEndsOnTime) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    rig.fps = 10.0;
    bool gone = false;
    rig.shared->fails_while = [&] { return gone; };
    rig.opens_at = [&](int) { return !gone; };
    LogCapture log;
    start_recording(60.0);
    const double end_time = state().recording_end_time;
    timed_passes(100, 0.09);  // ten seconds of frames
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(uploads.empty());

    gone = true;
    const double gone_at = fake_clock.monotonic();
    while (uploads.empty() && fake_clock.monotonic() < gone_at + 30.0) passes(1);
    ASSERT_EQ(uploads.size(), 1u) << "the clip is handed on during the outage";
    EXPECT_LE(fake_clock.monotonic(), gone_at + READ_FAILURE_REOPEN_SEC + 1.0 + 1e-6);
    EXPECT_EQ(uploads[0].second, 1);
    EXPECT_TRUE(clips[0]->released);
    const ReadBack r = read_back(uploads[0].first);
    EXPECT_EQ(r.frames, static_cast<int>(clips[0]->frame_times.size())) << "the clip plays whole";
    EXPECT_TRUE(state().is_recording.load()) << "the recording goes on";
    EXPECT_TRUE(has_line(log.lines(), "カメラから映像が届かないため、録画クリップ #1 をここまでで終了します。"));

    while (state().is_recording && fake_clock.monotonic() < end_time + 30.0) passes(1);
    EXPECT_FALSE(state().is_recording.load());
    EXPECT_GE(fake_clock.monotonic(), end_time);
    EXPECT_LE(fake_clock.monotonic(), end_time + 6.0) << "the end comes with the next pass";
    EXPECT_EQ(uploads.size(), 1u);
    EXPECT_EQ(count_lines_starting(log.lines(), "指定時間の録画が完了しました。"), 1u);
    EXPECT_EQ(loop.recorder.chunk_number, 1);
    // The reports lane has told of the outage (30 s without a picture); the
    // clip lane ends with the end post.
    deliver();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].content().rfind("**カメラ異常**", 0), 0u);
    EXPECT_EQ(requests[1].form(),
              (std::map<std::string, std::string>{{"content", "✅ **指定時間の録画が完了しました。**"}, {"flags", "4096"}}));
}

// A wall clock set back or forward during a recording moves neither the
// clip's frame times nor its 30 s end nor the recording's end: they follow
// the monotonic clock.
TEST_F(RecorderTest, AChangeOfTheWallClockMovesNoFrameTimeAndNoEnd) {
    for (const double shift : {-3600.0, 3600.0}) {
        SCOPED_TRACE(shift);
        clips.clear();
        uploads.clear();
        rig.fps = 10.0;
        start_recording(40.0);
        timed_passes(50, 0.09);
        fake_clock.shift_wall(shift);
        record_until_done(10.0);
        fake_clock.shift_wall(-shift);
        ASSERT_EQ(uploads.size(), 2u);
        const WrittenClip* first = clip_for(uploads[0].first);
        ASSERT_TRUE(first);
        ASSERT_GE(first->stamps.size(), 2u);
        for (size_t i = 1; i < first->stamps.size(); ++i) {
            EXPECT_NEAR(first->stamps[i] - first->stamps[i - 1], 0.1, 1e-6) << "frame " << i;
        }
        EXPECT_NEAR(first->stamps.back(), CHUNK_DURATION_SEC, 0.1 + 1e-6);
        const WrittenClip* second = clip_for(uploads[1].first);
        ASSERT_TRUE(second);
        // The recording ends 40 s after its start: clip #2 lasts what is left
        // after clip #1 and the camera's opening.
        EXPECT_GT(second->stamps.back(), 9.0) << "the recording ends 40 s after its start";
        EXPECT_LT(second->stamps.back(), 10.0);
    }
}

// Each frame is stamped with its pass's time since the clip opened, so a slow
// pass leaves a gap in time and the clip lasts as long as the passes took.
TEST_F(RecorderTest, EachFrameCarriesItsPassTimeSoTheClipPlaysInRealTime) {
    rig.fps = 10.0;
    start_recording(600.0);
    timed_passes(5, 0.09);
    fake_clock.advance(2.0);  // a slow pass: a face count, a report post
    timed_passes(5, 0.09);
    ASSERT_EQ(clips.size(), 1u);
    const WrittenClip& clip = *clips[0];
    release_open_clip(loop.recorder);
    ASSERT_EQ(clip.stamps.size(), 10u);
    for (size_t i = 0; i < clip.stamps.size(); ++i) {
        EXPECT_DOUBLE_EQ(clip.stamps[i], clip.frame_times[i] - clip.frame_times[0]) << "frame " << i;
    }
#ifdef KW_HAVE_FFMPEG
    const ClipProbe p = probe_clip(clip.path);
    ASSERT_EQ(p.frame_times.size(), 10u);
    EXPECT_NEAR(p.span, clip.frame_times.back() - clip.frame_times.front(), 0.001) << "the file keeps the times";
    EXPECT_NEAR(p.frame_times[5] - p.frame_times[4], 2.1, 0.001);
#endif
}

TEST_F(RecorderTest, RealWriterTakesTheFirstCodecThatOpensAndNamesTheFileFromLocalTime) {
    loop.recorder.open_writer = nullptr;
    LogCapture log;
    start_recording(600.0);
    timed_passes(3, 0.09);
    ASSERT_TRUE(loop.recorder.video_writer_info);
    const std::string path = loop.recorder.video_writer_info->path;
    release_open_clip(loop.recorder);

    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    std::smatch m;
    const std::string& chosen = lines[lines.size() - 2];
    const std::regex codec_line("コーデック '(avc1|H264|mp4v|XVID)' で録画を開始します。");
    ASSERT_TRUE(std::regex_match(chosen, m, codec_line)) << chosen;
    const std::string fourcc = m[1];
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(rec_\d{8}_\d{6}\.(mp4|avi))"))) << path;
    EXPECT_EQ(path.substr(path.size() - 4), fourcc == "XVID" ? ".avi" : ".mp4");
    const ReadBack r = read_back(path);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.size, cv::Size(320, 240));
    if (fourcc == "avc1" || fourcc == "H264") {
        cv::VideoCapture in(path);
        EXPECT_EQ(fourcc_text(static_cast<int>(in.get(cv::CAP_PROP_FOURCC))), "avc1") << "an H.264 MP4";
    }
}

TEST_F(RecorderTest, ClipNamesUseTheLocalTimeOfEachAttempt) {
    codec_allowed = [](const std::string& f) { return f == "XVID"; };
    LogCapture log;
    start_recording(600.0);
    passes(1);
    const std::string stamp = format_local_time(fake_clock.now(), "%Y%m%d_%H%M%S");
    EXPECT_EQ(attempts, (std::vector<std::string>{"avc1 rec_" + stamp + ".mp4", "H264 rec_" + stamp + ".mp4",
                                                  "mp4v rec_" + stamp + ".mp4", "XVID rec_" + stamp + ".avi"}));
    const auto lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{
                  "警告: コーデック 'avc1' は利用できませんでした。次を試します...",
                  "警告: コーデック 'H264' は利用できませんでした。次を試します...",
                  "警告: コーデック 'mp4v' は利用できませんでした。次を試します...",
                  "コーデック 'XVID' で録画を開始します。",
                  "録画クリップ #1 を開始 (FPS: 30.00): rec_" + stamp + ".avi",
              }));
}

TEST_F(RecorderTest, StopRequestEndsTheOpenClipAtTheNextFrame) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    start_recording(300.0);
    timed_passes(20, 0.09);
    ASSERT_EQ(clips.size(), 1u);
    LogCapture log;
    toggle_recording();
    EXPECT_EQ(state().recording_end_time.load(), fake_clock.now());
    EXPECT_TRUE(state().is_recording) << "only the recorder clears the flag";
    timed_passes(1, 0.09);
    EXPECT_FALSE(state().is_recording);
    EXPECT_EQ(clips[0]->frame_times.size(), 21u);
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, int>>{{clips[0]->path, 1}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"手動で録画を停止します...",
                                                     "録画クリップ #1 を終了。アップロードを開始します。",
                                                     "指定時間の録画が完了しました。"}));
    deliver();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].form().at("content"), "✅ **指定時間の録画が完了しました。**");
}

// The settings window left open across the recording's end: the recording
// ends at its time, with its line and its end post, while the window is still
// open; closing the window afterwards opens no clip. The clip cut short when
// the window opened stays on disk, never sent.
TEST_F(RecorderTest, EndTimePassingWhileSettingsAreOpenEndsTheRecordingOnTime) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    start_recording(60.0);
    const double end_time = state().recording_end_time;
    timed_passes(10, 0.09);
    ASSERT_EQ(clips.size(), 1u);
    const std::string interrupted = clips[0]->path;

    state().is_settings_window_open = true;
    LogCapture log;
    double ended_at = -1;
    for (int i = 0; i < 70 && ended_at < 0; ++i) {
        const double pass_time = fake_clock.monotonic();
        passes(1);  // each pass waits 1 s
        if (!state().is_recording) ended_at = pass_time;
    }
    ASSERT_GE(ended_at, 0) << "the recording never ended while the window was open";
    EXPECT_GE(ended_at, end_time);
    EXPECT_LT(ended_at, end_time + 1.0) << "ended within one pause of its time";
    EXPECT_TRUE(clips[0]->released);
    EXPECT_EQ(rig.open_captures(), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"設定画面が開かれたため、録画クリップ #1 をここまでで終了します。",
                                                     "録画クリップ #1 を終了。アップロードを開始します。",
                                                     "指定時間の録画が完了しました。"}));
    EXPECT_EQ(outbox->pending(Lane::Clips), 1u) << "the end post is queued at the end time";

    passes(10);
    state().is_settings_window_open = false;
    passes(3);
    EXPECT_EQ(clips.size(), 1u) << "no clip after the window closes";
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, int>>{{interrupted, 1}}))
        << "the interrupted clip is handed on when the window opens";
    EXPECT_EQ(count_lines_starting(log.lines(), "指定時間の録画が完了しました。"), 1u);
    EXPECT_EQ(read_back(interrupted).frames, 10);
    deliver();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].form().at("content"), "✅ **指定時間の録画が完了しました。**");
}

// The settings window takes the camera in the middle of a clip: what was
// recorded goes out at once as that clip, as when the camera goes away, and
// the recording goes on after the window with the next number. Posted through
// the outbox, the channel reads clip #1, #2 and #3 in order.
TEST_F(RecorderTest, ASettingsWindowOpenedDuringARecordingHandsOnTheClipAndNumberingGoesOn) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    loop.recorder.clip_sink = {};  // the real clip lane
    rig.fps = 10.0;
    start_recording(600.0);
    timed_passes(100, 0.09);  // 10 s of clip #1
    ASSERT_EQ(clips.size(), 1u);
    LogCapture log;
    state().is_settings_window_open = true;
    passes(1);
    EXPECT_TRUE(clips[0]->released) << "handed on with the window's first pause";
    EXPECT_EQ(outbox->pending(Lane::Clips), 1u);
    EXPECT_FALSE(fs::exists(OPEN_CLIP_FILE));
    passes(5);
    state().is_settings_window_open = false;
    while (clips.size() < 3 && fake_clock.monotonic() < 1.8e9 + 200) timed_passes(1, 0.09);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_TRUE(has_line(log.lines(), "設定画面が開かれたため、録画クリップ #1 をここまでで終了します。"));
    EXPECT_TRUE(has_line(log.lines(), "録画クリップ #2 を開始 (FPS: 10.00): " + clips[1]->path));
    EXPECT_TRUE(state().is_recording.load()) << "the recording goes on";

    for (int i = 0; i < 3 && server.request_count() < 2; ++i) {
        fake_clock.advance(3.0);  // the webhook's bucket
        deliver();
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto parts = requests[i].parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].body, "**録画クリップ #" + std::to_string(i + 1) + "**");
        EXPECT_EQ(parts[1].filename, fs::path(clips[i]->path).filename().string());
    }
    EXPECT_FALSE(fs::exists(clips[0]->path)) << "sent, then deleted";
}

TEST_F(RecorderTest, NominalFrameRate) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "20.00"}, {-5.0, "20.00"}, {60.0, "60.00"}, {61.0, "20.00"}, {29.97, "29.97"}};
    for (const auto& [reported, shown] : cases) {
        SCOPED_TRACE(reported);
        rig.fps = reported;
        MonitorLoop fresh;
        fresh.recorder.open_writer = loop.recorder.open_writer;
        start_recording(600.0);
        LogCapture log;
        monitoring_pass(fresh);
        ASSERT_TRUE(fresh.recorder.video_writer_info);
        const std::string path = fresh.recorder.video_writer_info->path;
        EXPECT_TRUE(has_line(log.lines(), "録画クリップ #1 を開始 (FPS: " + shown + "): " + path));
        release_open_clip(fresh.recorder);
        fresh.cap->release();
        EXPECT_NEAR(read_back(path).fps, std::stod(shown), 0.01) << "the file's own rate";
        fs::remove(path);
        fake_clock.advance(1.0);
    }
}

TEST_F(RecorderTest, NoCodecCallsTheRecordingOffAndKeepsTheNumber) {
    state().selected_mode = Mode::Change;
    rig.fps = 10.0;
    start_recording(600.0);
    // Clip #1 runs its 30 s; then no codec opens any more.
    while (uploads.empty()) timed_passes(1, 0.09);
    ASSERT_EQ(loop.recorder.chunk_number, 2);
    codec_allowed = [](const std::string&) { return false; };
    counter_calls = 0;
    fake_clock.advance(1.0);  // the detection gate is open for the next pass
    LogCapture log;
    passes(1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "警告: コーデック 'avc1' は利用できませんでした。次を試します...",
                               "警告: コーデック 'H264' は利用できませんでした。次を試します...",
                               "警告: コーデック 'mp4v' は利用できませんでした。次を試します...",
                               "警告: コーデック 'XVID' は利用できませんでした。次を試します...",
                               "致命的エラー: 利用可能なビデオコーデックが見つかりませんでした。録画を中止します。",
                           }));
    EXPECT_FALSE(state().is_recording);
    EXPECT_EQ(counter_calls, 0) << "that pass does no detection";
    EXPECT_EQ(loop.recorder.chunk_number, 2);

    codec_allowed = [](const std::string&) { return true; };
    start_recording(600.0);
    log.clear();
    passes(1);
    EXPECT_EQ(count_lines_starting(log.lines(), "録画クリップ #2 を開始"), 1u) << "the numbering goes on";
}

// A clip whose frames were lost on the way stays on disk with its line and is
// not uploaded; the recording goes on with the next clip.
TEST_F(RecorderTest, ClipThatDidNotCompleteIsKeptAndNotUploaded) {
    const ClipWriterOpener real = loop.recorder.open_writer;
    int opened = 0;
    std::string lost_path;
    loop.recorder.open_writer = [&](const std::string& path, const ClipCodec& codec,
                                       const ClipFormat& format) -> std::unique_ptr<ClipWriter> {
        auto writer = real(path, codec, format);
        if (!writer->is_opened() || ++opened > 1) return writer;
        lost_path = path;
        return std::make_unique<LosesWrites>(std::move(writer));
    };
    rig.fps = 10.0;
    LogCapture log;
    start_recording(60.0);
    record_until_done(10.0);

    ASSERT_FALSE(lost_path.empty());
    EXPECT_TRUE(has_line(log.lines(), "エラー: 録画クリップ #1 (" + lost_path +
                                          ") を最後まで書き込めませんでした(ディスクの空き容量不足など)。"
                                          "送信せずにファイルを残します。"));
    EXPECT_TRUE(fs::exists(lost_path));
    ASSERT_EQ(uploads.size(), 1u) << "only the clip that plays is uploaded";
    EXPECT_EQ(uploads[0].second, 2);
    EXPECT_NE(uploads[0].first, lost_path);
    fs::remove(lost_path);
}

// A full disk where the MP4 rows fail and the AVI row opens on headers that
// never reach the disk: the empty file it leaves is removed, with its line,
// and the recording goes on.
TEST_F(RecorderTest, AClipOfWhichNothingReachedTheDiskLeavesNoEmptyFile) {
    class NothingWritten : public ClipWriter {
    public:
        explicit NothingWritten(const std::string& path) { std::ofstream(path, std::ios::binary); }
        bool is_opened() const override { return true; }
        void write(const cv::Mat&, double) override {}
        void release() override {}
        bool completed() const override { return false; }
    };
    const ClipWriterOpener real = loop.recorder.open_writer;
    int opened = 0;
    std::string empty_path;
    loop.recorder.open_writer = [&](const std::string& path, const ClipCodec& codec,
                                       const ClipFormat& format) -> std::unique_ptr<ClipWriter> {
        if (opened > 0) return real(path, codec, format);
        if (std::string(codec.name) != "XVID") return std::make_unique<NeverOpens>();
        ++opened;
        empty_path = path;
        return std::make_unique<NothingWritten>(path);
    };
    rig.fps = 10.0;
    LogCapture log;
    start_recording(60.0);
    record_until_done(10.0);

    ASSERT_EQ(empty_path.substr(empty_path.size() - 4), ".avi");
    EXPECT_TRUE(has_line(log.lines(), "エラー: 録画クリップ #1 (" + empty_path +
                                          ") には何も書き込めませんでした(ディスクの空き容量不足など)。"
                                          "空のファイルを削除しました。"));
    EXPECT_FALSE(fs::exists(empty_path));
    EXPECT_EQ(rec_files_in(work.path()).size(), uploads.size()) << "no clip file but the ones handed on";
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].second, 2);
}

TEST_F(RecorderTest, TwoTimedRecordingsEachNumberFromOne) {
    LogCapture log;
    for (int run = 0; run < 2; ++run) {
        start_recording(40.0);
        record_until_done(10.0);
        fake_clock.advance(5.0);
    }
    ASSERT_EQ(uploads.size(), 4u);
    EXPECT_EQ(uploads[0].second, 1);
    EXPECT_EQ(uploads[1].second, 2);
    EXPECT_EQ(uploads[2].second, 1);
    EXPECT_EQ(uploads[3].second, 2);
    EXPECT_EQ(count_lines_starting(log.lines(), "指定時間の録画が完了しました。"), 2u);
}

TEST_F(RecorderTest, RecordingWithoutModeOpensTheCameraAloneAndTheNextIdlePassReleasesIt) {
    start_recording(3.0);
    record_until_done(10.0);
    EXPECT_EQ(rig.opens(), 1);
    EXPECT_EQ(rig.open_captures(), 1);
    passes(1);
    EXPECT_EQ(rig.open_captures(), 0);
    EXPECT_FALSE(loop.cap);
    EXPECT_EQ(counter_calls, 0);
    EXPECT_EQ(fake_clock.waits(), 1) << "the idle pass waits for work";
}

TEST_F(RecorderTest, PassFailureLeavesTheClipOnDiskAndReusesItsNumber) {
    state().selected_mode = Mode::Change;
    bool fail = false;
    loop.count_faces = [&](const cv::Mat&) -> int {
        if (fail) throw std::runtime_error("counter exploded");
        return 0;
    };
    start_recording(600.0);
    timed_passes(10, 0.09);
    fail = true;
    fake_clock.advance(1.0);
    passes(1);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0]->released);
    EXPECT_FALSE(loop.recorder.video_writer_info);
    EXPECT_TRUE(uploads.empty());
    EXPECT_TRUE(state().is_recording);
    fail = false;
    LogCapture log;
    passes(1);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_TRUE(has_line(log.lines(), "録画クリップ #1 を開始 (FPS: 30.00): " + clips[1]->path));
    EXPECT_TRUE(fs::exists(clips[0]->path));
    EXPECT_EQ(read_back(clips[0]->path).frames, 11) << "the failing pass wrote its frame first";
}

// The wall clock set back (by hand, or by a time server's step) to the second
// of a clip that was kept for the user (refused, or never sent): the new clip
// takes a free name beside it, and no kept clip is removed or written over,
// not even to find out why no codec opens.
TEST_F(RecorderTest, AClockSetBackNeverTakesAKeptClipsName) {
    rig.fps = 10.0;
    const double began = fake_clock.now();
    const std::string stamp = format_local_time(began, "%Y%m%d_%H%M%S");
    start_recording(600.0);
    while (uploads.empty()) timed_passes(1, 0.09);
    // The sink keeps the clip where it is, as a refused clip is kept.
    const std::string kept = uploads[0].first;
    ASSERT_EQ(kept.rfind("rec_" + stamp + ".", 0), 0u) << kept;
    const std::string ext = kept.substr(kept.size() - 4);
    const std::string kept_bytes = read_file(kept);
    ASSERT_GT(read_back(kept).frames, 0);

    fake_clock.shift_wall(began - fake_clock.now());
    passes(1);
    ASSERT_TRUE(loop.recorder.video_writer_info);
    const std::string next = loop.recorder.video_writer_info->path;
    EXPECT_EQ(next, "rec_" + stamp + "_2" + ext);
    timed_passes(3, 0.09);
    release_open_clip(loop.recorder);
    EXPECT_TRUE(read_file(kept) == kept_bytes) << "the kept clip " << kept << " was written over";
    EXPECT_EQ(read_back(next).frames, 4);

    // No codec opens: the file made to find out why is made at a free name
    // too, and removed; the kept clips stay.
    const std::string other = "rec_" + stamp + (ext == ".avi" ? ".mp4" : ".avi");
    {
        std::ofstream out(other, std::ios::binary);
        out << "kept too";
    }
    codec_allowed = [](const std::string&) { return false; };
    fake_clock.shift_wall(began - fake_clock.now());
    passes(1);
    EXPECT_FALSE(state().is_recording);
    EXPECT_TRUE(read_file(kept) == kept_bytes) << "the kept clip " << kept << " was written over";
    EXPECT_EQ(read_file(other), "kept too");
    std::vector<std::string> expected{kept, next, other};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rec_files_in(work.path()), expected);
}

// The program's end (quit, a signal) while a clip is open: the monitoring
// thread's exit steps complete it, so the recorded seconds play, and hand it
// on like any finished clip (with no webhook set, it stays where it is).
TEST_F(RecorderTest, TheProgramsEndCompletesTheOpenClipSoThatItPlaysAndKeepsIt) {
    start_recording(600.0);
    timed_passes(12, 0.09);
    ASSERT_TRUE(loop.recorder.video_writer_info);
    const std::string path = loop.recorder.video_writer_info->path;
    loop.recorder.clip_sink = nullptr;  // the real way out: the outbox's clip lane
    LogCapture log;
    monitoring_exit(loop);
    EXPECT_FALSE(loop.recorder.video_writer_info);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0]->released);
    EXPECT_EQ(read_back(path).frames, 12);
    EXPECT_TRUE(has_line(log.lines(), "録画クリップ #1 を終了します(プログラムの終了)。"));
    EXPECT_TRUE(has_line(log.lines(), "録画クリップ #1 を保存しました: " + path));
    EXPECT_TRUE(has_line(log.lines(), "送信できなかったため、ローカルファイル(" + path + ")を残しました。"));
    EXPECT_EQ(rec_files_in(work.path()), std::vector<std::string>{path});
}

// The end may complete the clip while the monitoring thread is still in a pass
// before its recorder step (a camera read that hangs): that step then opens
// no clip of one frame that nobody would complete.
TEST_F(RecorderTest, OnceTheEndHasCompletedTheClipTheRecorderOpensNoOther) {
    start_recording(600.0);
    timed_passes(5, 0.09);
    ASSERT_EQ(clips.size(), 1u);
    offer_open_clip_to_program_end(&loop.recorder);
    LogCapture log;
    EXPECT_TRUE(finish_open_clip_for_program_end(0.0));
    offer_open_clip_to_program_end(nullptr);
    EXPECT_TRUE(clips[0]->released);
    EXPECT_EQ(read_back(clips[0]->path).frames, 5);
    EXPECT_TRUE(has_line(log.lines(), "録画クリップ #1 を保存しました: " + clips[0]->path));
    timed_passes(3, 0.09);
    EXPECT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]->frame_times.size(), 5u);
}

// The 録画開始 box is left open for the whole of a one-minute recording while
// the outbox sends what is due: the channel still reads the start post, clip
// #1, clip #2 and the end post, in that order, since the start post took its
// place on the clip lane before the recording began.
TEST_F(RecorderTest, WithTheStartBoxLeftOpenTheChannelReadsStartClipsEndInOrder) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    loop.recorder.clip_sink = nullptr;  // clips go to the outbox
    rig.fps = 10.0;
    fake_dialogs.script_answer(1);
    bool box_was_open = false;
    fake_dialogs.on_show = [&](const FakeDialogs::Shown& shown) {
        if (shown.title != "録画開始") return;
        box_was_open = true;
        // The minute passes and its posts are sent while the box is open.
        record_until_done(10.0);
        fake_clock.advance(5.0);
        deliver();
    };
    prompt_for_recording();
    ASSERT_TRUE(box_was_open);
    deliver();
    std::vector<std::string> contents;
    for (const auto& r : server.requests()) contents.push_back(r.content());
    EXPECT_EQ(contents, (std::vector<std::string>{"▶️ **手動録画を1分間開始します...**", "**録画クリップ #1**",
                                                  "**録画クリップ #2**", "✅ **指定時間の録画が完了しました。**"}));
}

// Without a recording the end has nothing to complete.
TEST_F(RecorderTest, TheProgramsEndWithoutAnOpenClipWritesNothing) {
    LogCapture log;
    monitoring_exit(loop);
    EXPECT_TRUE(clips.empty());
    EXPECT_TRUE(rec_files_in(work.path()).empty());
    EXPECT_FALSE(log.contains("録画クリップ"));
}

// The completion post no longer holds up or fails the pass: with nothing
// listening it waits in the outbox, and it never names the URL.
TEST_F(RecorderTest, CompletionPostToNobodyWaitsInTheOutboxAndThePassGoesOn) {
    const std::string url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/secret-token-path";
    DISCORD_WEBHOOK_URL.set(url);
    start_recording(1.0);
    LogCapture log;
    record_until_done(10.0);
    deliver();
    EXPECT_EQ(count_lines_starting(log.lines(), "監視ループで予期せぬエラーが発生: "), 0u);
    EXPECT_EQ(log.text().find("secret-token-path"), std::string::npos);
    EXPECT_EQ(rig.open_captures(), 1) << "the camera stays with the loop";
    EXPECT_FALSE(state().is_recording);
    EXPECT_EQ(outbox->pending(Lane::Clips), 1u) << "the completion post waits for the network";
    for (const auto& entry : fs::recursive_directory_iterator(work.path() / "outbox")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("secret-token-path"), std::string::npos);
        }
    }
}

// The real hand-off: clips go through the outbox to a local server.
class UploadTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        loop.recorder.clip_sink = nullptr;
        loop.recorder.open_writer = nullptr;
    }
};

TEST_F(UploadTest, EveryClipArrivesAndIsDeleted) {
    struct Case {
        bool xvid_only;
        std::string extension;
        std::string content_type;
    };
    for (const Case& c : {Case{false, ".mp4", "video/mp4"}, Case{true, ".avi", "video/x-msvideo"}}) {
        SCOPED_TRACE(c.extension);
        HttpTestServer server;
        DISCORD_WEBHOOK_URL.set(server.url());
        if (c.xvid_only) {
            loop.recorder.open_writer = [](const std::string& path, const ClipCodec& codec,
                                              const ClipFormat& format) -> std::unique_ptr<ClipWriter> {
                if (std::string(codec.name) != "XVID") return std::make_unique<NeverOpens>();
                return open_clip_writer(path, codec, format);
            };
        }
        rig.fps = 10.0;
        start_recording(600.0);
        timed_passes(320, 0.09);  // clip #1 ends at 30 s, clip #2 is open
        toggle_recording();
        timed_passes(1, 0.09);
        ASSERT_FALSE(state().is_recording);
        deliver();

        std::vector<MultipartPart> files;
        int completion_posts = 0;
        for (const ReceivedRequest& r : server.requests()) {
            if (r.content_type().rfind("multipart/form-data", 0) == 0) {
                const auto parts = r.parts();
                ASSERT_EQ(parts.size(), 2u);
                EXPECT_EQ(parts[0].name, "content");
                files.push_back(parts[0]);
                files.push_back(parts[1]);
            } else {
                ++completion_posts;
            }
        }
        EXPECT_EQ(completion_posts, 1);
        ASSERT_EQ(files.size(), 4u);
        std::set<std::string> texts;
        for (size_t i = 0; i < files.size(); i += 2) {
            texts.insert(files[i].body);
            const MultipartPart& file = files[i + 1];
            EXPECT_EQ(file.name, "file");
            EXPECT_TRUE(std::regex_match(file.filename, std::regex(R"(rec_\d{8}_\d{6})" + std::string("\\") + c.extension)))
                << file.filename;
            EXPECT_EQ(file.content_type, c.content_type);
            const fs::path copy = work.path() / ("received" + c.extension);
            std::ofstream(copy, std::ios::binary) << file.body;
            const ReadBack r = read_back(copy.string());
            EXPECT_GT(r.frames, 0);
            EXPECT_EQ(r.size, cv::Size(320, 240));
            fs::remove(copy);
        }
        EXPECT_EQ(texts, (std::set<std::string>{"**録画クリップ #1**", "**録画クリップ #2**"}));
        EXPECT_TRUE(rec_files_in(work.path()).empty()) << "uploaded clips are deleted";
        fake_clock.advance(5.0);
    }
}

// A clip that could not be delivered is kept, playable, under its own name:
// with the webhook URL emptied during the recording, and with a webhook that
// refuses the clips for good (404: deleted).
TEST_F(UploadTest, UndeliveredClipsAreKept) {
    struct Case {
        const char* name;
        bool empty_url;
        size_t requests;  // clips and the completion post that reach the server
    };
    for (const Case& c : {Case{"URL emptied", true, 0}, Case{"server fails", false, 3}}) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        server.set_status(404);
        DISCORD_WEBHOOK_URL.set(server.url());
        start_recording(40.0);
        timed_passes(5, 0.09);
        if (c.empty_url) DISCORD_WEBHOOK_URL.set("");
        LogCapture log;
        record_until_done(10.0);
        deliver();
        EXPECT_EQ(server.request_count(), c.requests);
        EXPECT_EQ(outbox->pending(Lane::Clips), 0u);
        const auto kept = rec_files_in(work.path());
        EXPECT_EQ(kept.size(), 2u) << "both clips of the 40 s recording stay";
        for (const std::string& name : kept) {
            EXPECT_GT(read_back(name).frames, 0) << name;
            EXPECT_TRUE(has_line(log.lines(), "送信できなかったため、ローカルファイル(" + name + ")を残しました。"))
                << log.text();
            fs::remove(name);
        }
        EXPECT_TRUE(has_line(log.lines(), "指定時間の録画が完了しました。"));
        fake_clock.advance(5.0);
    }
}

#ifdef KW_HAVE_FFMPEG
// The program killed three seconds into a clip (a power cut, the
// out-of-memory killer): its working folder as the kill leaves it (the clip
// as far as it reached the file, the note naming it, a clip kept from an
// earlier run) is what the next start finds. It sends that one clip, as
// clip #1 of its recording under its own name, with what was written up to
// its last whole fragment; the kept clip stays where it is, unsent.
TEST_F(RecorderTest, TheClipOpenAtAKillIsSentAtTheNextStartAndNoOther) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    rig.fps = 10.0;
    start_recording(600.0);
    timed_passes(30, 0.09);
    ASSERT_EQ(clips.size(), 1u);
    const std::string name = clips[0]->path;
    ASSERT_TRUE(fs::exists(OPEN_CLIP_FILE)) << "noted when it opened";

    TempWorkDir next;
    fs::copy_file(work.path() / name, name);
    fs::copy_file(work.path() / OPEN_CLIP_FILE, OPEN_CLIP_FILE);
    const std::string kept = "rec_20270101_000000.mp4";
    fs::copy_file(work.path() / name, kept);
    Outbox next_outbox(next.path() / "outbox");
    install_outbox(&next_outbox);
    LogCapture log;
    send_clip_left_open();
    next_outbox.pump(Lane::Clips);
    install_outbox(outbox.get());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << log.text();
    const auto parts = requests[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "**録画クリップ #1**");
    EXPECT_EQ(parts[1].filename, name);
    std::ofstream("sent.mp4", std::ios::binary) << parts[1].body;
    const ClipProbe p = probe_clip("sent.mp4");
    ASSERT_TRUE(p.opened);
    EXPECT_GE(p.span, 1.5) << "of the 3 s written, at most the fragment in progress is lost";
    EXPECT_TRUE(has_line(log.lines(), "前回の予期しない終了のとき、録画クリップ #1 (" + name + ") を書き込み中でした。"));
    EXPECT_FALSE(fs::exists(OPEN_CLIP_FILE));
    EXPECT_FALSE(fs::exists(name)) << "sent and deleted";
    EXPECT_TRUE(fs::exists(kept)) << "a clip kept earlier is never sent again";
    EXPECT_EQ(fs::file_size(kept), fs::file_size(work.path() / name));

    // Handed on normally, the clip takes its note with it.
    fs::current_path(work.path());
    fake_clock.advance(30.0);
    passes(1);
    EXPECT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(fs::exists(OPEN_CLIP_FILE)) << "no note once the clip is handed on";
}
#endif

// A note names the clip to send at the next start: anything but a plain clip
// name in the working folder (a path out of it, a link out of it, a number
// that is none) sends, reads and removes nothing but the note itself; a clip
// of which nothing plays is kept, named in a line.
TEST_F(RecorderTest, ANoteNamingAnythingButAClipInTheFolderSendsNothing) {
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    fs::create_directory("data");
    const std::string secret = "the webhook's token";
    std::ofstream("rec_outside.mp4") << secret;
    std::ofstream("data/rec_20270101_000000.mp4") << "not a clip";
#ifndef _WIN32
    fs::create_symlink("../rec_outside.mp4", "data/rec_link.mp4");
#endif
    struct Case {
        const char* note;
        const char* line;  // a prefix of a line it prints
    };
    const Case cases[] = {
        {"../rec_outside.mp4\n1\n", "警告: 書き込み中の録画クリップの記録"},
        {"data/../rec_outside.mp4\n1\n", "警告: 書き込み中の録画クリップの記録"},
        {"/etc/passwd\n1\n", "警告: 書き込み中の録画クリップの記録"},
        {"rec_20270101_000000.mp4\n0\n", "警告: 書き込み中の録画クリップの記録"},
        {"rec_20270101_000000.mp4\n1x\n", "警告: 書き込み中の録画クリップの記録"},
        {"", "警告: 書き込み中の録画クリップの記録"},
#ifndef _WIN32
        {"rec_link.mp4\n1\n", nullptr},  // a link is no clip of the folder's: silently nothing
#endif
        {"rec_20270101_000000.mp4\n2\n", "エラー: 録画クリップ #2 (rec_20270101_000000.mp4) には再生できる部分がない"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::ofstream("data/kestrelwatch.clip") << c.note;
        LogCapture log;
        send_clip_left_open("data/kestrelwatch.clip");
        deliver();
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_FALSE(fs::exists("data/kestrelwatch.clip"));
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        std::ifstream in("rec_outside.mp4");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), secret);
        EXPECT_TRUE(fs::exists("data/rec_20270101_000000.mp4"));
    }
}

}  // namespace
}  // namespace kw::test
