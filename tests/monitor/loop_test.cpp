// The monitoring pass, pass by pass: scripted counts on a scripted camera, the
// fake clock, reports posted to a local server.

#include "monitor_test_util.h"

#include "config/config_file.h"
#include "tests/support/http_test_server.h"
#include "vision/face_counter.h"
#include "vision/person_counter.h"
#include "vision/yunet_counter.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>

namespace kw::test {
namespace {

namespace fs = std::filesystem;

using LoopTest = MonitorFixture;

std::string baseline(int n) { return "基準人数を " + std::to_string(n) + " 人に設定しました。"; }
std::string confirmed(int s, int c) {
    return "人数変化を確定: " + std::to_string(s) + "人 -> " + std::to_string(c) + "人";
}

// A filled w×h rectangle has a contour area of (w-1)×(h-1): 21×26 gives 500,
// which is not motion; 21×27 gives 520, which is.
TEST_F(LoopTest, MotionGateNeedsAnAreaStrictlyAbove500) {
    for (const auto& [height, moved] : std::vector<std::pair<int, bool>>{{26, false}, {27, true}}) {
        MonitorLoop gate;
        for (int i = 0; i < 30; ++i) motion_detected(gate, background_frame());
        EXPECT_FALSE(motion_detected(gate, background_frame())) << "a still room";
        cv::Mat frame = background_frame();
        cv::rectangle(frame, cv::Rect(100, 100, 21, height), cv::Scalar(255, 255, 255), cv::FILLED);
        EXPECT_EQ(motion_detected(gate, frame), moved) << "21x" << height;
    }
}

TEST_F(LoopTest, MotionGateOffMeansMotionWithoutABackgroundModel) {
    USE_MOTION_DETECTION = false;
    EXPECT_TRUE(motion_detected(loop, background_frame()));
    EXPECT_TRUE(loop.bg_subtractor.empty());
}

TEST_F(LoopTest, IdleWithoutModeOrRecordingOpensNoCameraAndWaitsWithoutATimer) {
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    state().monitoring_active = true;
    LogCapture log;
    passes(3);
    EXPECT_EQ(rig.opens(), 0);
    EXPECT_TRUE(fake_clock.sleeps().empty()) << "no timed sleep while idle";
    EXPECT_EQ(fake_clock.waits(), 3);
    EXPECT_TRUE(log.lines().empty());

    // What ends the wait: a mode, a recording, quit; nothing else.
    EXPECT_FALSE(fake_clock.last_wait_would_end());
    state().is_settings_window_open = true;
    EXPECT_FALSE(fake_clock.last_wait_would_end());
    state().is_settings_window_open = false;
    for (Mode mode : {Mode::Absence, Mode::Change}) {
        state().selected_mode = mode;
        EXPECT_TRUE(fake_clock.last_wait_would_end());
    }
    state().selected_mode = Mode::None;
    state().is_recording = true;
    EXPECT_TRUE(fake_clock.last_wait_would_end());
    state().is_recording = false;
    state().monitoring_active = false;
    EXPECT_TRUE(fake_clock.last_wait_would_end());
}

TEST_F(LoopTest, StoppingTheModeReleasesTheCamera) {
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    loop.count_faces = [](const cv::Mat&) { return 0; };
    state().selected_mode = Mode::Absence;
    LogCapture log;
    passes(2);
    EXPECT_EQ(rig.open_captures(), 1);
    EXPECT_TRUE(has_line(log.lines(), "監視カメラを起動しました。"));

    state().selected_mode = Mode::None;
    const size_t before = log.lines().size();
    passes(1);
    EXPECT_EQ(lines_since(log, before),
              (std::vector<std::string>{"監視モード変更: absence -> なし", "カメラを解放しました。"}));
    EXPECT_EQ(rig.open_captures(), 0);
    EXPECT_FALSE(loop.cap);
    EXPECT_EQ(loop.stable_person_count, -1);
}

TEST_F(LoopTest, StoppingTheModeDuringARecordingReopensInTheSamePass) {
    TempWorkDir work;
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    loop.count_faces = [](const cv::Mat&) { return 0; };
    loop.recorder.clip_sink = [](const std::string&, int) {};
    state().selected_mode = Mode::Change;
    state().recording_end_time = fake_clock.now() + 600;
    state().is_recording = true;
    passes(2);
    state().selected_mode = Mode::None;
    LogCapture log;
    passes(1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"監視モード変更: change -> なし", "カメラを解放しました。",
                                                     "監視カメラを起動しました。"}));
    EXPECT_EQ(rig.opens(), 2);
    EXPECT_EQ(rig.open_captures(), 1);
    EXPECT_TRUE(loop.recorder.video_writer_info) << "the open clip is untouched";
}

TEST_F(LoopTest, SettingsWindowReleasesTheCameraAndTheLoopOnlyWaits) {
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    loop.count_faces = [](const cv::Mat&) { return 0; };
    state().selected_mode = Mode::Absence;
    passes(3);
    ASSERT_EQ(rig.open_captures(), 1);

    state().is_settings_window_open = true;
    LogCapture log;
    const size_t sleeps_before = fake_clock.sleeps().size();
    passes(1);
    EXPECT_EQ(rig.open_captures(), 0) << "released within one pass";
    passes(4);
    const std::vector<double> sleeps = fake_clock.sleeps();
    EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before), sleeps.end()),
              (std::vector<double>(5, 1.0)));
    EXPECT_EQ(rig.opens(), 1);
    EXPECT_TRUE(log.lines().empty()) << "nothing is printed";

    state().is_settings_window_open = false;
    passes(1);
    EXPECT_EQ(rig.opens(), 2);
    EXPECT_EQ(rig.open_captures(), 1);
}

TEST_F(LoopTest, ResolutionRequest) {
    struct Case {
        std::string value;
        std::vector<std::pair<int, double>> sets;
        bool error_line;
    };
    const std::vector<Case> cases = {
        {"1280x720", {{cv::CAP_PROP_FRAME_WIDTH, 1280}, {cv::CAP_PROP_FRAME_HEIGHT, 720}}, false},
        {"auto", {}, false},
        {"1280x720x3", {}, true},
        {"wide x720", {}, true},
        {"1280x", {}, true},
        {"640", {}, true},
    };
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        MonitorLoop fresh;
        fresh.count_faces = [](const cv::Mat&) { return 0; };
        rig.shared->sets.clear();
        CAMERA_RESOLUTION.set(c.value);
        state().selected_mode = Mode::Absence;
        LogCapture log;
        monitoring_pass(fresh);
        EXPECT_EQ(rig.shared->sets, c.sets);
        const auto lines = log.lines();
        EXPECT_EQ(count_lines_starting(lines, "監視カメラの解像度設定エラー: "), c.error_line ? 1u : 0u);
        EXPECT_TRUE(has_line(lines, "監視カメラを起動しました。")) << "the camera runs at its own size";
        fresh.cap->release();
    }
}

TEST_F(LoopTest, CameraThatNeverOpensIsRetriedEveryFiveAndAHalfSeconds) {
    rig.opens_at = [](int) { return false; };
    CAMERA_INDEX = 3;
    int asked_index = -1;
    install_camera_opener([&](int index) {
        asked_index = index;
        return rig.opener()(index);
    });
    state().selected_mode = Mode::Absence;
    LogCapture log;
    passes(2);
    EXPECT_EQ(asked_index, 3);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"監視モード変更: なし -> absence",
                                                     "監視カメラの起動に失敗しました。5秒後にリトライします。",
                                                     "監視カメラの起動に失敗しました。5秒後にリトライします。"}));
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<double>{0.5, 5.0, 0.5, 5.0}));
    EXPECT_EQ(rig.opens(), 2);
    EXPECT_EQ(rig.open_captures(), 0) << "a failed open is released";
    EXPECT_FALSE(loop.cap);
}

// A camera that stops delivering keeps its capture until reads have failed
// without a break for 5 s; then it is released and opened again, with the
// counts kept. The failed-read line is printed once, not once a second.
TEST_F(LoopTest, CameraThatStopsDeliveringIsOpenedAgainAfterFiveSecondsOfFailedReads) {
    const std::string FAILED = "カメラからフレームを取得できませんでした。";
    const std::string REOPEN = "カメラから5秒間フレームを取得できなかったため、カメラを開き直します。";
    struct Case {
        std::string name;
        std::vector<double> failures;  // seconds after the first failed read
        bool reopened;
    };
    const std::vector<Case> cases = {
        {"failing for 4.9 s", {0, 1, 2, 3, 4, 4.9}, false},
        {"failing for 5 s", {0, 1, 2, 3, 4, 5.0}, true},
        {"failing for 5 s, read rarely", {0, 5.0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release_for_teardown();
        loop = MonitorLoop();
        rig = ScriptedCameraRig();
        install_camera_opener(rig.opener());
        rig.frames_for = [](int) {
            std::vector<cv::Mat> frames;
            for (int i = 0; i < 40; ++i) frames.push_back(moving_square_frame(i));
            return frames;
        };
        bool failing = false;
        rig.shared->fails_while = [&failing] { return failing; };
        loop.count_faces = [](const cv::Mat&) { return 2; };
        state().selected_mode = Mode::Change;
        timed_passes(6, 1.0);
        ASSERT_EQ(loop.stable_person_count, 2);
        const auto history = loop.detection_history;

        LogCapture log;
        failing = true;
        const double t0 = fake_clock.now() + 1.0;
        size_t sleeps_before = 0;
        for (double t : c.failures) {
            fake_clock.set(t0 + t);
            sleeps_before = fake_clock.sleeps().size();
            passes(1);
        }
        const std::vector<double> sleeps = fake_clock.sleeps();
        const std::vector<double> last_sleeps(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before),
                                              sleeps.end());
        if (c.reopened) {
            EXPECT_EQ(log.lines(), (std::vector<std::string>{FAILED, REOPEN}));
            EXPECT_EQ(rig.open_captures(), 0);
            EXPECT_FALSE(loop.cap);
            EXPECT_TRUE(last_sleeps.empty()) << "the next pass goes straight to the open step";
        } else {
            EXPECT_EQ(log.lines(), (std::vector<std::string>{FAILED}));
            EXPECT_EQ(rig.open_captures(), 1);
            EXPECT_EQ(last_sleeps, (std::vector<double>{1.0}));
        }
        EXPECT_EQ(loop.stable_person_count, 2);
        EXPECT_EQ(loop.potential_person_count, 2);
        EXPECT_EQ(loop.detection_history, history);

        failing = false;
        log.clear();
        passes(1);
        EXPECT_EQ(rig.opens(), c.reopened ? 2 : 1);
        EXPECT_EQ(rig.open_captures(), 1);
        EXPECT_EQ(log.lines(),
                  c.reopened ? std::vector<std::string>{"監視カメラを起動しました。"} : std::vector<std::string>{});
        EXPECT_EQ(loop.stable_person_count, 2);
    }
}

// Reads that fail now and then, with good frames between them, never reopen
// the camera, and their line comes at most once every 5 s.
TEST_F(LoopTest, FailedReadLineIsPrintedAtMostOnceEveryFiveSeconds) {
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    bool failing = false;
    rig.shared->fails_while = [&failing] { return failing; };
    loop.count_faces = [](const cv::Mat&) { return 0; };
    state().selected_mode = Mode::Change;
    passes(1);
    LogCapture log;
    const double t0 = fake_clock.now() + 1.0;
    for (int second = 0; second <= 12; ++second) {
        failing = second % 2 == 0;
        fake_clock.set(t0 + second);
        passes(1);
    }
    // Failures at 0, 2, ..., 12 s: lines at 0, 6 and 12 s.
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "カメラからフレームを取得できませんでした。"));
    EXPECT_EQ(rig.opens(), 1);
    EXPECT_EQ(rig.open_captures(), 1);
}

// Every pass takes a frame off the camera; only a frame the pass uses is
// decoded: each frame while a recording runs, one per detection interval with
// a mode chosen, none otherwise.
TEST_F(LoopTest, OnlyTheFramesAPassUsesAreDecoded) {
    struct Case {
        std::string name;
        Mode mode;
        bool recording;
        int decodes;
    };
    // 64 passes 1/32 s apart: two seconds, four detection intervals of 0.5 s.
    const std::vector<Case> cases = {
        {"no mode, no recording", Mode::None, false, 0},
        {"absence mode", Mode::Absence, false, 4},
        {"change mode", Mode::Change, false, 4},
        {"recording without a mode", Mode::None, true, 64},
        {"recording in absence mode", Mode::Absence, true, 64},
    };
    TempWorkDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release_for_teardown();
        loop = MonitorLoop();
        rig = ScriptedCameraRig();
        install_camera_opener(rig.opener());
        rig.frames_for = [](int) {
            std::vector<cv::Mat> frames;
            for (int i = 0; i < 64; ++i) frames.push_back(moving_square_frame(i));
            return frames;
        };
        int counted = 0;
        loop.count_faces = [&counted](const cv::Mat&) { return ++counted, 0; };
        loop.recorder.clip_sink = [](const std::string&, int) {};
        state().selected_mode = c.mode;
        state().recording_end_time = fake_clock.now() + 600;
        state().is_recording = c.recording;

        passes(1);  // opens the camera (0.5 s) and takes a first frame
        const int grabs_before = rig.grabs(), decodes_before = rig.decodes(), counted_before = counted;
        const double t0 = fake_clock.now() + 0.5;
        for (int i = 0; i < 64; ++i) {
            fake_clock.set(t0 + i / 32.0);
            passes(1);
        }
        const bool camera_used = c.mode != Mode::None || c.recording;
        EXPECT_EQ(rig.grabs() - grabs_before, camera_used ? 64 : 0);
        EXPECT_EQ(rig.decodes() - decodes_before, c.decodes);
        EXPECT_EQ(counted - counted_before, c.mode == Mode::None ? 0 : 4) << "one count per detection interval";
        state().is_recording = false;
    }
}

// Camera lost and back: one post of each per outage of 30 s or more while a
// mode is on; none for the settings window's pause, none after the mode is
// switched off.
TEST_F(LoopTest, CameraLostAndBackArePostedOncePerOutage) {
    const std::string LOST = "**カメラ異常**\nカメラから映像を取得できません(30秒以上)。再接続を試みています。";
    struct Case {
        std::string name;
        double down_from, down_to;  // seconds from the start: no frames (reads fail, or no open)
        bool no_open;               // the camera does not open either
        double settings_from, settings_to;
        double mode_off_at;         // < 0: the mode stays on
        bool lost, back;
        double lost_at;             // about when the loss is queued
        int back_min, back_max;     // the seconds the return post names
    };
    const std::vector<Case> cases = {
        {"reads fail for 80 s", 10, 90, false, -1, -1, -1, true, true, 40, 80, 86},
        {"the camera does not open for 45 s", 10, 55, true, -1, -1, -1, true, true, 40, 45, 51},
        {"25 s without frames", 10, 35, false, -1, -1, -1, false, false, 0, 0, 0},
        {"the settings window holds the camera for 60 s", -1, -1, false, 10, 70, -1, false, false, 0, 0, 0},
        {"the mode is switched off during the outage", 10, 90, false, -1, -1, 60, true, false, 40, 0, 0},
    };
    HttpTestServer server;
    DISCORD_WEBHOOK_URL.set(server.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release_for_teardown();
        loop = MonitorLoop();
        rig = ScriptedCameraRig();
        install_camera_opener(rig.opener());
        server.clear();
        rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
        loop.count_faces = [](const cv::Mat&) { return 0; };
        const double t0 = fake_clock.now();
        const auto within = [&](double from, double to) {
            const double t = fake_clock.now() - t0;
            return from >= 0 && t >= from && t < to;
        };
        rig.shared->fails_while = [&] { return within(c.down_from, c.down_to); };
        rig.opens_at = [&](int) { return !(c.no_open && within(c.down_from, c.down_to)); };
        state().selected_mode = Mode::Absence;
        LogCapture log;
        double lost_queued = -1;
        bool tray_told_loss = false;
        while (fake_clock.now() - t0 < 120) {
            fake_clock.advance(0.2);
            state().is_settings_window_open = within(c.settings_from, c.settings_to);
            if (c.mode_off_at >= 0 && fake_clock.now() - t0 >= c.mode_off_at) state().selected_mode = Mode::None;
            passes(1);
            if (lost_queued < 0 && outbox->pending(Lane::Reports) > 0) lost_queued = fake_clock.now() - t0;
            tray_told_loss = tray_told_loss || state().camera_lost.load();
            deliver();
        }
        state().is_settings_window_open = false;
        // The tray's flag stands exactly while the loss does.
        EXPECT_EQ(tray_told_loss, c.lost);
        EXPECT_FALSE(state().camera_lost.load()) << "the return or the mode's end clears it";
        std::vector<std::string> lost, back;
        for (const ReceivedRequest& r : server.requests()) {
            const auto parts = r.parts();
            const std::string content = r.content();
            if (content == LOST) {
                lost.push_back(content);
                EXPECT_TRUE(parts.empty()) << "no picture when there is none";
            } else if (content.rfind("**カメラ復旧**\nカメラの映像が戻りました(停止", 0) == 0) {
                back.push_back(content);
                ASSERT_EQ(parts.size(), 3u) << "with the first good frame";
                EXPECT_EQ(r.flags(), "4096") << "a status notice, without a push";
                EXPECT_EQ(decode_image(parts[2].body).size(), cv::Size(320, 240));
                const int seconds = std::stoi(content.substr(content.find("停止") + std::string("停止").size()));
                EXPECT_GE(seconds, c.back_min) << content;
                EXPECT_LE(seconds, c.back_max) << content;
                EXPECT_EQ(content.substr(content.size() - std::string("秒)。").size()), "秒)。");
            } else {
                ADD_FAILURE() << "unexpected post: " << content;
            }
        }
        EXPECT_EQ(lost.size(), c.lost ? 1u : 0u);
        EXPECT_EQ(back.size(), c.back ? 1u : 0u);
        if (c.lost) {
            EXPECT_GE(lost_queued, c.lost_at);
            // Seen at the next pass: a camera that does not open is tried every
            // 5.5 s, and the time here is taken after that pass's waits.
            EXPECT_LT(lost_queued, c.lost_at + 12.0);
            EXPECT_TRUE(log.contains("カメラから30秒以上映像を取得できません。"));
        }
        state().selected_mode = Mode::None;
        passes(1);
    }
}

TEST_F(LoopTest, CounterFailureFailsThePassAndKeepsTheCounts) {
    rig.frames_for = [](int) {
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 20; ++i) frames.push_back(moving_square_frame(i));
        return frames;
    };
    bool fail = false;
    loop.count_faces = [&](const cv::Mat&) -> int {
        if (fail) throw std::runtime_error("counter exploded");
        return 2;
    };
    state().selected_mode = Mode::Change;
    timed_passes(6, 1.0);
    ASSERT_EQ(loop.stable_person_count, 2);
    const auto history = loop.detection_history;
    const double last_detection = loop.last_detection_time;

    fail = true;
    fake_clock.advance(1.0);
    LogCapture log;
    const size_t sleeps_before = fake_clock.sleeps().size();
    passes(1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"監視ループで予期せぬエラーが発生: counter exploded"}));
    EXPECT_EQ(rig.open_captures(), 0);
    EXPECT_FALSE(loop.cap);
    EXPECT_EQ(fake_clock.sleeps().back(), 5.0);
    EXPECT_EQ(fake_clock.sleeps().size(), sleeps_before + 1);
    EXPECT_EQ(loop.stable_person_count, 2);
    EXPECT_EQ(loop.potential_person_count, 2);
    EXPECT_EQ(loop.detection_history, history);
    EXPECT_GT(loop.last_detection_time, last_detection) << "the gate opened before the failure";
    EXPECT_EQ(state().current_person_count_global.load(), 2);

    fail = false;
    passes(1);
    EXPECT_EQ(rig.open_captures(), 1) << "the next pass reopens the camera";
}

TEST_F(LoopTest, EmptyFrontalCascadeWaitsAndRetries) {
    TempWorkDir work;
    fs::create_directories(work.path() / "exe" / "resources");
    set_executable_dir_for_tests(work.path() / "exe");
    resolve_resource_paths();
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    state().selected_mode = Mode::Absence;
    LogCapture log;
    passes(2);
    set_executable_dir_for_tests("");
    resolve_resource_paths();
    EXPECT_EQ(count_lines_starting(log.lines(), "顔検出カスケードの読み込みに失敗しました。5秒後にリトライします。"), 2u);
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<double>{0.5, 5.0, 0.5, 5.0}));
    EXPECT_EQ(rig.opens(), 0);
}

TEST_F(LoopTest, RealCascadesAreLoadedAtEveryOpen) {
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    loop.count_faces = [](const cv::Mat&) { return 0; };
    state().selected_mode = Mode::Absence;
    profile_face_cascade.reset();
    passes(1);
    ASSERT_TRUE(loop.face_cascade);
    EXPECT_FALSE(loop.face_cascade->empty());
    ASSERT_TRUE(profile_face_cascade);
    EXPECT_FALSE(profile_face_cascade->empty());
}

TEST_F(LoopTest, NeuralModelAtThreadStart) {
    TempWorkDir work;
    const fs::path models = build_resource_dir();
    fs::create_directories("bad");
    std::ofstream("bad/deploy.prototxt.txt") << "this is not a network\n";
    std::ofstream("bad/model.caffemodel") << "nor is this";
    std::ofstream("bad/yunet.onnx") << "nor this";
    struct Case {
        std::string name;
        std::string model;
        ResourcePaths paths;
        std::string line;
        bool net_loaded;
    };
    const ResourcePaths missing{"", "", "", "", work.path() / "none.prototxt",
                                work.path() / "none.caffemodel", work.path() / "none.onnx", work.path() / "none.onnx"};
    const ResourcePaths corrupt{"", "", "", "", work.path() / "bad/deploy.prototxt.txt",
                                work.path() / "bad/model.caffemodel", work.path() / "bad/yunet.onnx",
                                work.path() / "bad/yunet.onnx"};
    const ResourcePaths real{"", "", "", "", models / "deploy.prototxt.txt",
                             models / "res10_300x300_ssd_iter_140000.caffemodel",
                             models / YUNET_MODEL_FILE, models / PERSON_MODEL_FILE};
    ASSERT_TRUE(fs::exists(real.caffemodel) && fs::exists(real.yunet) && fs::exists(real.person))
        << "the model files belong in " << models;
    // The people model needs both of its files: either one missing or bad is
    // the model's failure.
    ResourcePaths person_missing = real;
    person_missing.person = missing.person;
    ResourcePaths person_corrupt = real;
    person_corrupt.person = corrupt.person;
    ResourcePaths faces_missing = real;
    faces_missing.yunet = missing.yunet;
    const std::vector<Case> cases = {
        {"DNN missing", "DNN", missing, "エラー: DNNモデルファイルが見つかりません。Haarモデルにフォールバックします。", false},
        {"DNN corrupt", "DNN", corrupt, "DNNモデルの読み込みに失敗しました: ", false},
        {"DNN real", "DNN", real, "DNNモデルの読み込み完了。", true},
        {"YuNet missing", "YuNet", missing, "エラー: YuNetモデルファイルが見つかりません。Haarモデルにフォールバックします。", false},
        {"YuNet corrupt", "YuNet", corrupt, "YuNetモデルの読み込みに失敗しました: ", false},
        {"YuNet real", "YuNet", real, "YuNetモデルの読み込み完了。", true},
        {"People without its person detector", "People", person_missing,
         "エラー: Peopleモデルファイルが見つかりません。Haarモデルにフォールバックします。", false},
        {"People without YuNet", "People", faces_missing,
         "エラー: Peopleモデルファイルが見つかりません。Haarモデルにフォールバックします。", false},
        {"People person detector corrupt", "People", person_corrupt, "Peopleモデルの読み込みに失敗しました: ", false},
        {"People real", "People", real, "Peopleモデルの読み込み完了。", true},
    };
    const auto nets_loaded = [](const std::string& model) {
        if (model == "DNN") return static_cast<bool>(dnn_net);
        if (model == "People") return yunet_net && person_net;
        return static_cast<bool>(yunet_net);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DETECTION_MODEL.set(c.model);
        save_config();
        dnn_net.reset();
        yunet_net.reset();
        person_net.reset();
        LogCapture log;
        CounterFallback fallback;
        load_model_at_thread_start(fallback, c.paths);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.model + "モデルを読み込んでいます...");
        EXPECT_EQ(lines[1].rfind(c.line, 0), 0u) << lines[1];
        EXPECT_EQ(lines[1].find('\n'), std::string::npos);
        // The cascades stand in, in the loop's own state; the settings keep
        // the user's choice, so that the next save writes it.
        EXPECT_EQ(DETECTION_MODEL.get(), c.model);
        EXPECT_EQ(fallback.stand_in_for, c.net_loaded ? "" : c.model);
        EXPECT_EQ(cascades_stand_in_for(), c.net_loaded ? "" : c.model);
        EXPECT_EQ(nets_loaded(c.model), c.net_loaded);
        std::ifstream in(CONFIG_FILE);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(file.find("\"" + c.model + "\""), std::string::npos) << "config.json is not written by the fallback";
    }
    dnn_net.reset();
    yunet_net.reset();
    person_net.reset();

    DETECTION_MODEL.set("Haar");
    LogCapture log;
    CounterFallback fallback;
    load_model_at_thread_start(fallback, real);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(dnn_net || yunet_net || person_net);
}

// A YuNet file that loads but whose outputs are not the ones the decoding
// reads (a later release dropped in under the same name): every pass fails.
// After NEURAL_FAILURES_BEFORE_FALLBACK failures in a row the cascades count,
// with one line, and the room with a face in it is not read as empty. The
// stand-in is the loop's own: the settings (and so the next save) keep YuNet.
// Once the settings window has been open, YuNet is tried again. The people
// model, whose faces YuNet finds, fails with it and falls back the same way.
class LoopFallbackTest : public MonitorFixture {
protected:
    void expect_fallback_when_every_pass_fails(const std::string& model, const std::string& detection);
};

void LoopFallbackTest::expect_fallback_when_every_pass_fails(const std::string& model,
                                                             const std::string& detection) {
    TempWorkDir work;
    const fs::path shipped = build_resource_dir();
    const fs::path resources = work.path() / "exe" / "resources";
    fs::create_directories(resources);
    for (const char* file : {"haarcascade_frontalface_default.xml", "haarcascade_profileface.xml", PERSON_MODEL_FILE}) {
        fs::copy_file(shipped / file, resources / file);
    }
    std::string onnx = read_file(shipped / YUNET_MODEL_FILE);
    ASSERT_NE(onnx.find("iou"), std::string::npos) << "the output the decoding reads";
    for (size_t at = onnx.find("iou"); at != std::string::npos; at = onnx.find("iou", at)) onnx.replace(at, 3, "ioX");
    std::ofstream(resources / YUNET_MODEL_FILE, std::ios::binary) << onnx;
    set_executable_dir_for_tests(work.path() / "exe");
    resolve_resource_paths();
    struct Restore {
        ~Restore() {
            set_executable_dir_for_tests("");
            resolve_resource_paths();
            yunet_net.reset();
            person_net.reset();
        }
    } restore;

    cv::Mat face = cv::imread((testdata_dir() / "faces" / "astronaut_portrait.png").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(face.empty());
    cv::resize(face, face, cv::Size(320, 320 * face.rows / face.cols));
    rig.frames_for = [face](int) { return std::vector<cv::Mat>{face}; };
    yunet_net.reset();
    person_net.reset();
    USE_MOTION_DETECTION = false;
    DETECTION_MODEL.set(model);
    save_config();
    const SettingsSnapshot settings = snapshot_settings();
    const std::string file = read_file(CONFIG_FILE);
    state().selected_mode = Mode::Change;
    const std::string fallback_line =
        "エラー: " + model + "モデルでの" + detection + "が3回続けて失敗しました。Haarモデルにフォールバックします。";
    const std::string error_line = model + detection + "エラー: ";

    LogCapture log;
    timed_passes(2, 1.0);
    EXPECT_TRUE(has_line(log.lines(), model + "モデルの読み込み完了。")) << log.text();
    EXPECT_EQ(count_lines_starting(log.lines(), error_line), 2u);
    EXPECT_EQ(loop.detection_history, (std::deque<int>{0, 0}));
    EXPECT_EQ(cascades_stand_in_for(), "");
    timed_passes(1, 1.0);
    EXPECT_EQ(count_lines_starting(log.lines(), error_line), 3u);
    EXPECT_EQ(log.lines().back(), fallback_line);
    ASSERT_EQ(loop.detection_history.size(), 3u);
    EXPECT_GE(loop.detection_history.back(), 1) << "the failing pass's frame is counted by the cascades";
    EXPECT_EQ(cascades_stand_in_for(), model);

    timed_passes(7, 1.0);
    EXPECT_EQ(count_lines_starting(log.lines(), model), 5u) << "nothing more from " << model << ": " << log.text();
    EXPECT_EQ(count_lines_starting(log.lines(), "エラー: "), 1u);
    EXPECT_GE(loop.stable_person_count, 1) << "the room is not read as empty";
    EXPECT_EQ(DETECTION_MODEL.get(), model);
    EXPECT_TRUE(snapshot_settings() == settings) << "the fallback changes no setting";
    EXPECT_EQ(read_file(CONFIG_FILE), file);
    EXPECT_EQ(loop.counter_fallback.stand_in_for, model);

    // The settings window open for a pass, then closed: YuNet is read anew
    // and tried again, and fails its way back to the cascades.
    state().is_settings_window_open = true;
    passes(1);
    state().is_settings_window_open = false;
    const size_t from = log.lines().size();
    timed_passes(5, 1.0);
    const auto retried = lines_since(log, from);
    EXPECT_EQ(count_lines_starting(retried, model + "モデルを読み込んでいます..."), 1u) << log.text();
    EXPECT_EQ(count_lines_starting(retried, error_line), 3u) << log.text();
    EXPECT_EQ(count_lines_starting(retried, fallback_line), 1u);
    EXPECT_EQ(cascades_stand_in_for(), model);

    // Another model chosen: the stand-in ends.
    DETECTION_MODEL.set("Haar");
    timed_passes(1, 1.0);
    EXPECT_EQ(cascades_stand_in_for(), "");
    EXPECT_EQ(loop.counter_fallback.stand_in_for, "");
    USE_MOTION_DETECTION = true;
}

TEST_F(LoopFallbackTest, ANeuralModelThatFailsAtEveryPassFallsBackToTheCascadesWithoutTouchingTheSettings) {
    expect_fallback_when_every_pass_fails("YuNet", "顔検出");
}

TEST_F(LoopFallbackTest, ThePeopleModelFailingAtEveryPassFallsBackLikeTheOthers) {
    expect_fallback_when_every_pass_fails("People", "人物検出");
}

// People across the room (four faces 24 px wide at 1280x720): the cascades
// see one, the DNN none, YuNet all four. A model chosen while the loop runs counts
// from the next detection pass on, its network loaded by that pass.
TEST_F(LoopTest, SwitchingModelsWhileMonitoringTakesEffectAtTheNextPass) {
    const cv::Mat room = small_faces_frame(24);
    rig.frames_for = [room](int) { return std::vector<cv::Mat>(400, room); };
    dnn_net.reset();
    yunet_net.reset();
    USE_MOTION_DETECTION = false;
    DETECTION_MODEL.set("Haar");
    state().selected_mode = Mode::Change;
    LogCapture log;
    timed_passes(6, 1.0);
    EXPECT_TRUE(has_line(log.lines(), baseline(1))) << log.text();
    EXPECT_FALSE(dnn_net || yunet_net);

    DETECTION_MODEL.set("YuNet");  // as apply in the settings window does
    timed_passes(1, 1.0);
    EXPECT_TRUE(yunet_net) << "loaded by the first pass that needs it";
    EXPECT_TRUE(has_line(log.lines(), "YuNetモデルの読み込み完了。")) << log.text();
    EXPECT_EQ(loop.detection_history.back(), 4);
    timed_passes(8, 1.0);
    EXPECT_TRUE(has_line(log.lines(), confirmed(1, 4))) << log.text();

    DETECTION_MODEL.set("DNN");
    timed_passes(1, 1.0);
    EXPECT_TRUE(dnn_net);
    EXPECT_EQ(loop.detection_history.back(), 0);
    timed_passes(8, 1.0);
    EXPECT_TRUE(has_line(log.lines(), confirmed(4, 0))) << log.text();
    EXPECT_EQ(DETECTION_MODEL.get(), "DNN");
    dnn_net.reset();
    yunet_net.reset();
}

TEST_F(LoopTest, RunMonitoringExitsAfterThePassInProgress) {
    TempWorkDir work;
    rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame()}; };
    state().is_recording = true;
    state().recording_end_time = fake_clock.now() + 3600;
    state().monitoring_active = true;
    LogCapture log;
    std::thread thread([] { run_monitoring(); });
    // Virtual time runs fast; wait (real time) until a clip has been opened.
    for (int i = 0; i < 500 && count_lines_starting(log.lines(), "録画クリップ #1 を開始") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state().monitoring_active = false;
    thread.join();
    const auto lines = log.lines();
    EXPECT_EQ(lines.back(), "監視スレッドを終了します。");
    EXPECT_EQ(fake_tray.images(), std::vector<bool>{false});
    EXPECT_EQ(rig.open_captures(), 0);
    // The clip cut short by the end is completed and kept, not uploaded.
    EXPECT_TRUE(has_line(lines, "録画クリップ #1 を終了します(プログラムの終了)。"));
    EXPECT_EQ(count_lines_starting(lines, "録画クリップ #1 を保存しました: "), 1u);
    EXPECT_EQ(count_lines_starting(lines, "録画クリップ #1 を終了。アップロード"), 0u);
    EXPECT_TRUE(wait_for_monitoring_end(0.0)) << "the end is visible to whoever waits for it";
    // The interrupted clip stays on disk, complete and readable.
    std::vector<fs::path> clips;
    for (const auto& e : fs::directory_iterator(work.path())) {
        if (e.path().filename().string().rfind("rec_", 0) == 0) clips.push_back(e.path());
    }
    ASSERT_EQ(clips.size(), 1u);
    cv::VideoCapture in(clips[0].string());
    cv::Mat frame;
    EXPECT_TRUE(in.read(frame));
    EXPECT_EQ(frame.size(), cv::Size(320, 240));
    state().is_recording = false;
}

// The program's end while a face count holds the monitoring thread in its
// pass for longer than the end's wait (a cascade pass on a large frame can
// take seconds on a busy machine and cannot be cut short): the end completes
// the open clip itself, since the writer is idle between frames. The clip
// must play at the moment the end returns, for the process ends then.
TEST_F(LoopTest, TheEndDuringAPassLongerThanItsWaitStillLeavesAClipThatPlays) {
    rig.frames_for = [](int) { return std::vector<cv::Mat>{moving_square_frame(1), moving_square_frame(2)}; };
    USE_MOTION_DETECTION = false;
    state().selected_mode = Mode::Change;
    std::promise<void> counting;
    std::future<void> count_started = counting.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int calls = 0;
    // The third count blocks until the test lets it go: longer than any bound.
    loop.count_faces = [&](const cv::Mat&) {
        if (++calls == 3) {
            counting.set_value();
            released.wait();
        }
        return 0;
    };
    state().recording_end_time = fake_clock.monotonic() + 3600;
    state().is_recording = true;
    LogCapture log;
    std::thread thread([this] { run_monitoring(loop); });
    count_started.wait();

    const bool in_time = end_monitoring_thread(CLIP_FINISH_WAIT_SEC);
    std::vector<fs::path> clips;
    for (const auto& e : fs::directory_iterator(work.path())) {
        if (e.path().filename().string().rfind("rec_", 0) == 0) clips.push_back(e.path());
    }
    int frames = 0;
    if (clips.size() == 1) {
        cv::VideoCapture in(clips[0].string());
        for (cv::Mat f; in.read(f);) ++frames;
    }
    const auto at_end = log.lines();
    release.set_value();
    thread.join();

    EXPECT_TRUE(in_time);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_GE(frames, 50) << "every frame written before the end plays";
    EXPECT_EQ(count_lines_starting(at_end, "録画クリップ #1 を保存しました: "), 1u) << log.text();
    EXPECT_EQ(count_lines_starting(at_end, "警告: 録画クリップの終了処理が"), 0u);
    const auto lines = log.lines();
    EXPECT_EQ(lines.back(), "監視スレッドを終了します。");
    EXPECT_EQ(count_lines_starting(lines, "録画クリップ #"), 3u) << "opened, ended, kept: " << log.text();
    state().is_recording = false;
    USE_MOTION_DETECTION = true;
}

// Every wait of the monitoring thread ends at once when the program ends: a
// pass that meets the end in any of them moves no time and leaves the thread
// free to take its exit steps (complete the open clip) within the end's time.
TEST_F(LoopTest, EveryWaitOfTheLoopIsCutShortByTheEnd) {
    struct Case {
        const char* wait;
        std::function<void()> arrange;
    };
    bool count_throws = false;
    const std::vector<Case> cases = {
        {"before each camera open, and after a failed one",
         [&] { rig.opens_at = [](int) { return false; }; }},
        {"after a failed read", [&] { rig.shared->fails_while = [] { return true; }; }},
        {"after a failed pass", [&] { count_throws = true; }},
        {"while the settings window is open", [&] { state().is_settings_window_open = true; }},
        {"at the end of a pass", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        loop = MonitorLoop();
        rig = ScriptedCameraRig();
        install_camera_opener(rig.opener());
        rig.frames_for = [](int) { return std::vector<cv::Mat>{background_frame(), background_frame()}; };
        count_throws = false;
        state().is_settings_window_open = false;
        loop.count_faces = [&](const cv::Mat&) -> int {
            if (count_throws) throw std::runtime_error("counter exploded");
            return 0;
        };
        state().selected_mode = Mode::Absence;
        USE_MOTION_DETECTION = false;
        if (std::string(c.wait) != "before each camera open, and after a failed one") passes(1);  // camera open
        c.arrange();
        state().monitoring_active = false;
        const double before = fake_clock.monotonic();
        const size_t sleeps_before = fake_clock.sleeps().size();
        fake_clock.advance(DETECTION_INTERVAL_SEC.load());
        passes(1);
        EXPECT_EQ(fake_clock.monotonic(), before + DETECTION_INTERVAL_SEC.load()) << "no wait ran its time";
        EXPECT_EQ(fake_clock.sleeps().size(), sleeps_before);
        state().monitoring_active = true;
        release_for_teardown();
    }
    USE_MOTION_DETECTION = true;
}

}  // namespace
}  // namespace kw::test
