#pragma once
// Fakes for the seams and small helpers shared by the tests.

#include "core/log.h"
#include "core/platform.h"
#include "vision/camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kw::test {

// config.json as the program writes it with every value at its default.
extern const char* const DEFAULT_CONFIG_TEXT;

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// The folder of the shared test data (photos, videos) and of the DNN model
// files; empty paths when they are not beside the project.
std::filesystem::path testdata_dir();
std::filesystem::path models_dir();
// The resources/ folder beside the built executables.
std::filesystem::path build_resource_dir();

// Captures every line printed through the tee while it lives, then puts the
// tee that was installed before back.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;
    bool contains(const std::string& needle) const;
    void clear();

private:
    std::filesystem::path file_;
    std::unique_ptr<Logger> logger_;
    Logger* previous_;  // put back when the capture ends
};

// A fresh temporary folder that is the working directory while it lives.
class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

// Virtual time: starts at 1.8e9 s and moves only on sleep() or advance().
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1.8e9) : now_(start) {}
    double now() override { return now_.load(); }
    void sleep(double seconds) override;
    void advance(double seconds) { now_ = now_.load() + seconds; }
    void set(double t) { now_ = t; }
    // Every sleep asked for, in order.
    std::vector<double> sleeps() const;
    // Returns at once; counts the waits and keeps the last condition so that
    // a test can ask what would end the wait.
    void wait_until(const std::function<bool()>& ready) override;
    int waits() const;
    bool last_wait_would_end() const;

private:
    std::atomic<double> now_;
    mutable std::mutex mutex_;
    std::vector<double> sleeps_;
    int waits_ = 0;
    std::function<bool()> last_wait_condition_;
};

// Records every box and prompt; prompts answer from a script (nullopt: cancel).
class FakeDialogs : public Dialogs {
public:
    struct Shown {
        std::string kind;  // "info", "error" or "prompt"
        std::string title;
        std::string text;
    };
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    std::optional<int> ask_integer(const std::string& title, const std::string& prompt, int initial,
                                   int min_value, int max_value) override;
    void script_answer(std::optional<int> answer);
    std::vector<Shown> shown() const;
    // Called when a box or prompt is shown, before it returns.
    std::function<void(const Shown&)> on_show;
    int last_min = 0, last_max = 0;

private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::deque<std::optional<int>> answers_;
};

class FakeTray : public Tray {
public:
    void set_image(bool on) override;
    void refresh_menu() override { refreshes++; }
    bool is_visible() override { return visible; }
    void stop() override { stopped = true; }
    std::vector<bool> images() const;
    std::atomic<int> refreshes{0};
    std::atomic<bool> visible{true};
    std::atomic<bool> stopped{false};

private:
    mutable std::mutex mutex_;
    std::vector<bool> images_;
};

// A camera that plays a script of frames. Each read (or grab) takes the next
// entry; an empty Mat in the script is a failed read; after the script the
// last frame repeats (or reads fail when `fail_after_end`). `fails_while`, when
// set, makes every read and grab fail while it returns true.
class ScriptedCamera : public Capture {
public:
    struct Shared {
        std::mutex mutex;
        int opens = 0;
        int open_captures = 0;  // opened and not yet released
        std::vector<std::pair<int, double>> sets;
        int grabs = 0;    // frames taken off the camera (read or grab)
        int decodes = 0;  // frames decoded (read or retrieve)
        std::function<bool()> fails_while;
    };
    ScriptedCamera(std::shared_ptr<Shared> shared, std::vector<cv::Mat> frames, double fps,
                   bool opened, bool fail_after_end);
    ~ScriptedCamera() override;
    bool is_opened() const override { return opened_; }
    bool read(cv::Mat& frame) override;
    bool grab() override;
    bool retrieve(cv::Mat& frame) override;
    double get(int property) const override;
    bool set(int property, double value) override;
    void release() override;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<cv::Mat> frames_;
    size_t next_ = 0;
    double fps_;
    bool opened_;
    bool fail_after_end_;
    cv::Size size_;
    cv::Mat grabbed_;
};

// Builds an opener that serves scripted cameras at the given indices.
struct ScriptedCameraRig {
    std::shared_ptr<ScriptedCamera::Shared> shared = std::make_shared<ScriptedCamera::Shared>();
    // index -> frames; indices not present never open.
    std::function<std::vector<cv::Mat>(int index)> frames_for;
    std::function<bool(int index)> opens_at = [](int) { return true; };
    double fps = 30.0;
    bool fail_after_end = false;
    CameraOpener opener();
    int open_captures() const;
    int opens() const;
    int grabs() const;
    int decodes() const;
};

// An encoded image received in a post (a JPEG part), decoded; empty when it
// does not decode.
cv::Mat decode_image(const std::string& bytes);

// A solid BGR frame.
cv::Mat solid_frame(int width, int height, cv::Scalar colour = cv::Scalar(40, 80, 120));

// Blocks a thread in the real Clock::wait_until(ready), runs `act` once the
// thread waits, and tells whether the thread was released (within 10 s).
bool act_releases_a_waiting_thread(const std::function<bool()>& ready, const std::function<void()>& act);

// Installs fakes for the test's lifetime and puts the globals back afterwards.
class SeamsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    FakeClock fake_clock;
    FakeDialogs fake_dialogs;
    FakeTray fake_tray;
};

}  // namespace kw::test
