#pragma once
// The plain part of the test support: fakes of the core seams, temporary
// folders and the log capture. Needs no OpenCV and no sockets, so the tests of
// core/ and config/ build for every platform with it alone.

#include "core/log.h"
#include "core/platform.h"
#include "core/session_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::test {

// config.json as the program writes it with every value at its default (LF
// line ends: see native_line_ends).
extern const char* const DEFAULT_CONFIG_TEXT;

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// `text` with the line ends the program writes to its text files on this
// platform: CR LF on Windows, LF elsewhere.
std::string native_line_ends(std::string_view text);

// The folder of the shared test data (photos, videos) and of the DNN model
// files; empty paths when they are not beside the project.
std::filesystem::path testdata_dir();
std::filesystem::path models_dir();
// The resources/ folder beside the built executables.
std::filesystem::path build_resource_dir();

// True when `line` begins with the log's time, "HH:MM:SS ".
bool has_log_time(std::string_view line);
// `line` without the log's time at its start (as it stands when it has none).
std::string without_log_time(std::string_view line);

// Captures every line printed through the tee while it lives, then puts the
// tee that was installed before back. The capture's file is in the system's
// temporary folder, whatever characters its path holds.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The lines, without their line ends (LF or CR LF) and without the time
    // each begins with.
    std::vector<std::string> lines() const;
    // The file's bytes as written, times included.
    std::string text() const;
    bool contains(const std::string& needle) const;
    void clear();
    const std::filesystem::path& file() const { return file_; }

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

// Virtual time: starts at 1.8e9 s and moves only on sleep(), wait_for() or
// advance(). The monotonic clock reads the same as the wall clock until a test
// moves the wall clock alone (shift_wall, as a user setting the clock would).
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1.8e9) : now_(start) {}
    double now() override { return now_.load() + wall_shift_.load(); }
    double monotonic() override { return now_.load(); }
    void sleep(double seconds) override;
    // Recorded among the sleeps; moves virtual time by `seconds` unless
    // `ready()` holds already.
    bool wait_for(double seconds, const std::function<bool()>& ready) override;
    void advance(double seconds) { now_ = now_.load() + seconds; }
    void set(double t) { now_ = t - wall_shift_.load(); }
    void shift_wall(double seconds) { wall_shift_ = wall_shift_.load() + seconds; }
    // Every sleep asked for, in order.
    std::vector<double> sleeps() const;
    // Returns at once; counts the waits and keeps the last condition so that
    // a test can ask what would end the wait.
    void wait_until(const std::function<bool()>& ready) override;
    int waits() const;
    bool last_wait_would_end() const;

private:
    std::atomic<double> now_;
    std::atomic<double> wall_shift_{0.0};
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
    void show_message(const std::string& title, const std::string& text) override;
    std::vector<bool> images() const;
    struct Message {
        std::string title;
        std::string text;
    };
    // The desktop notices shown, in order.
    std::vector<Message> messages() const;
    std::atomic<int> refreshes{0};
    std::atomic<bool> visible{true};
    std::atomic<bool> stopped{false};

private:
    mutable std::mutex mutex_;
    std::vector<bool> images_;
    std::vector<Message> messages_;
};

// Blocks a thread in the real Clock::wait_until(ready), runs `act` once the
// thread waits, and tells whether the thread was released (within 10 s).
bool act_releases_a_waiting_thread(const std::function<bool()>& ready, const std::function<void()>& act);

// Installs fakes of the core seams for the test's lifetime, starts from the
// default settings and run-time state, and puts everything back afterwards.
class CoreSeamsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    FakeClock fake_clock;
    FakeDialogs fake_dialogs;
    FakeTray fake_tray;
};

// A source driven by hand: tests set the state, and set_locked calls back at
// once on the calling thread (the UI thread in tests).
class FakeSessionLock : public SessionLockSource {
public:
    bool available() const override { return available_; }
    std::string unavailable_reason() const override { return available_ ? "" : "テスト用: 使えません。"; }
    bool locked_now() override { return locked_; }
    void set_on_change(std::function<void(bool)> on_change) override { on_change_ = std::move(on_change); }
    void set_available(bool available) { available_ = available; }
    // Changes the state without a callback (the state at start).
    void set_state(bool locked) { locked_ = locked; }
    void set_locked(bool locked) {
        if (locked_ == locked) return;
        locked_ = locked;
        if (on_change_) on_change_(locked);
    }

private:
    bool available_ = true;
    bool locked_ = false;
    std::function<void(bool)> on_change_;
};

}  // namespace kw::test
