/*
 * Replaces the clock, the dialogs and the tray with in-memory fakes, and gives tests a temporary
 * working folder and a logger that writes to a temporary file. CoreSeamsFixture installs the fakes
 * before a test and takes them out after it; they record calls under their own mutex and hand
 * tests copies of the records. LogCapture and TempWorkDir change process-wide state, the installed
 * logger and the current directory, and put back what they found, so nested ones must end in
 * reverse order. act_releases_a_waiting_thread uses the real clock and a real thread instead, to
 * test wake-ups.
 */
#include "tests/support/core_support.h"

#include "config/settings.h"
#include "core/runtime_state.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifndef KW_SOURCE_DIR
// The fallback makes a relative path, which resolves against the current directory at the time of
// use, and a live TempWorkDir changes that directory.
#define KW_SOURCE_DIR "."
#endif
#ifndef KW_BINARY_DIR
#define KW_BINARY_DIR "."
#endif

namespace kw::test {
namespace fs = std::filesystem;

namespace {
// Guards the one random generator in unique_temp_path, since a standard engine must not be
// advanced by two threads at once.
std::mutex g_temp_name_mutex;

// A folder named at build time (UTF-8, as CMake writes it).
fs::path build_time_path(const char* utf8) {
    const std::string_view text(utf8);
    // The char8_t type tells fs::path that the bytes are UTF-8; from plain char, Windows would
    // read them in its ANSI code page.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The value of an environment variable as a path, read with the wide API on
// Windows; empty when it is not set.
fs::path environment_path(const char* name) {
#ifdef _WIN32
    // Each char is widened by itself, which is right for ASCII names only.
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    if (const wchar_t* value = _wgetenv(wide_name.c_str())) return fs::path(value);
#else
    if (const char* value = std::getenv(name)) return fs::path(value);
#endif
    return {};
}
}  // namespace

const char* const DEFAULT_CONFIG_TEXT =
    "{\n"
    "    \"scaleFactor\": 1.1,\n"
    "    \"minNeighbors\": 3,\n"
    "    \"minSize\": 30,\n"
    "    \"detectionInterval\": 0.5,\n"
    "    \"confirmationTime\": 2.0,\n"
    "    \"discordWebhookUrl\": \"\",\n"
    "    \"cameraResolution\": \"auto\",\n"
    "    \"detectionModel\": \"Haar\",\n"
    "    \"dnnConfidence\": 0.5,\n"
    "    \"yunetConfidence\": 0.8,\n"
    "    \"personConfidence\": 0.4,\n"
    "    \"notificationCooldown\": 300,\n"
    "    \"cameraIndex\": 0,\n"
    "    \"useMotionDetection\": true,\n"
    "    \"armOnScreenLock\": false,\n"
    "    \"lockGraceSeconds\": 30,\n"
    "    \"scheduleEnabled\": false,\n"
    "    \"scheduleDays\": [\n"
    "        1,\n"
    "        2,\n"
    "        3,\n"
    "        4,\n"
    "        5\n"
    "    ],\n"
    "    \"scheduleStart\": \"09:00\",\n"
    "    \"scheduleEnd\": \"18:00\"\n"
    "}";

std::string read_file(const fs::path& path) {
    // Binary mode keeps CR LF as it is on disk; text mode on Windows would turn it into LF.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string native_line_ends(std::string_view text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Expects LF line ends: a CR already in the text is kept, so "a\r\n" would become
        // "a\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return std::string(text);
#endif
}

fs::path testdata_dir() {
    // The environment wins over the folder fixed at build time; a variable set to nothing counts
    // as unset.
    if (fs::path env = environment_path("KW_TESTDATA_DIR"); !env.empty()) return env;
#ifdef KW_TESTDATA_DIR
    return build_time_path(KW_TESTDATA_DIR);
#else
    return build_time_path(KW_SOURCE_DIR) / "tests" / "data";
#endif
}

fs::path models_dir() {
#ifdef KW_DNN_MODEL_DIR
    return build_time_path(KW_DNN_MODEL_DIR);
#else
    return build_time_path(KW_SOURCE_DIR) / "resources" / "models";
#endif
}

fs::path build_resource_dir() { return build_time_path(KW_BINARY_DIR) / "resources"; }

static fs::path unique_temp_path(const std::string& prefix) {
    static std::mt19937_64 rng(std::random_device{}());
    std::lock_guard lock(g_temp_name_mutex);
    return fs::temp_directory_path() / (prefix + std::to_string(rng()));
}

// The installed logger is read here, before the body replaces it, so that the destructor can put
// it back.
LogCapture::LogCapture() : file_(unique_temp_path("kw-log-")), previous_(installed_logger()) {
    logger_ = std::make_unique<Logger>(file_, nullptr);
    install_logger_for_tests(logger_.get());
}

// A capture's logger is closed, never destroyed: a detached thread of the code
// under test (a post made in the background) may still print through it.
static void retire(std::unique_ptr<Logger> logger) {
    // Both objects are allocated and never freed, so no destructor runs at exit while a detached
    // thread may still hold a logger.
    static std::mutex& mutex = *new std::mutex;
    static auto& retired = *new std::vector<std::unique_ptr<Logger>>;
    // Closed before it is stored, because the callers delete its file next and Windows can refuse
    // to delete an open file.
    logger->close();
    std::lock_guard lock(mutex);
    retired.push_back(std::move(logger));
}

LogCapture::~LogCapture() {
    install_logger_for_tests(previous_);
    retire(std::move(logger_));
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(file_, ec);
}

std::string LogCapture::text() const { return read_file(file_); }

bool has_log_time(std::string_view line) {
    const auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // The size test must come first, as the digit tests index the line unchecked. Only the shape
    // counts: "99:99:99 " passes too.
    return line.size() >= 9 && digit(0) && digit(1) && line[2] == ':' && digit(3) && digit(4) && line[5] == ':' &&
           digit(6) && digit(7) && line[8] == ' ';
}

std::string without_log_time(std::string_view line) {
    return std::string(has_log_time(line) ? line.substr(9) : line);
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        // text() is read in binary and getline splits at LF, so a CR LF line still ends in CR
        // here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(without_log_time(line));
    }
    return out;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

void LogCapture::clear() {
    // Nothing is installed while the loggers change over, so a print in between is not captured.
    // The new logger starts again at the same path, and previous_ stays as it was.
    install_logger_for_tests(nullptr);
    retire(std::move(logger_));
    std::error_code ec;
    fs::remove(file_, ec);
    logger_ = std::make_unique<Logger>(file_, nullptr);
    install_logger_for_tests(logger_.get());
}

TempWorkDir::TempWorkDir() : dir_(unique_temp_path("kw-work-")), previous_(fs::current_path()) {
    fs::create_directories(dir_);
    fs::current_path(dir_);
}

TempWorkDir::~TempWorkDir() {
    std::error_code ec;
    // The folder is left before it is removed, since Windows does not delete a process's current
    // directory.
    fs::current_path(previous_, ec);
    fs::remove_all(dir_, ec);
}

void FakeClock::sleep(double seconds) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(seconds);
    }
    // A sleep of zero or less is recorded but does not move time; sleep(0.5) moves 1.8e9 to
    // 1800000000.5 without blocking.
    if (seconds > 0) advance(seconds);
}

bool FakeClock::wait_for(double seconds, const std::function<bool()>& ready) {
    // A condition that already holds leaves no entry in sleeps_. Otherwise the full time passes at
    // once and the condition is tested one more time.
    if (ready()) return true;
    sleep(seconds);
    return ready();
}

std::vector<double> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void FakeClock::wait_until(const std::function<bool()>& ready) {
    std::lock_guard lock(mutex_);
    ++waits_;
    // The condition is kept after the call returns, so whatever it captures by reference must
    // still exist when last_wait_would_end runs it.
    last_wait_condition_ = ready;
}

int FakeClock::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

bool FakeClock::last_wait_would_end() const {
    std::function<bool()> condition;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and run outside it, so the condition may itself call methods that
        // take this mutex.
        condition = last_wait_condition_;
    }
    return condition && condition();
}

void FakeDialogs::show_info(const std::string& title, const std::string& text) {
    Shown s{"info", title, text};
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(s);
    }
    // Called after the lock is released, so the callback can use shown() or script_answer()
    // without deadlock.
    if (on_show) on_show(s);
}

void FakeDialogs::show_error(const std::string& title, const std::string& text) {
    Shown s{"error", title, text};
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(s);
    }
    if (on_show) on_show(s);
}

std::optional<int> FakeDialogs::ask_integer(const std::string& title, const std::string& prompt, int /*initial*/,
                                            int min_value, int max_value) {
    Shown s{"prompt", title, prompt};
    std::optional<int> answer;
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(s);
        last_min = min_value;
        last_max = max_value;
        // Answers are used in the order scripted, and an empty script gives nullopt, the same as a
        // cancel. The answer is taken before on_show runs, so one scripted in the callback serves
        // the next prompt.
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
    }
    if (on_show) on_show(s);
    return answer;
}

void FakeDialogs::script_answer(std::optional<int> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void FakeTray::set_image(bool on) {
    std::lock_guard lock(mutex_);
    images_.push_back(on);
}

void FakeTray::show_message(const std::string& title, const std::string& text) {
    std::lock_guard lock(mutex_);
    messages_.push_back({title, text});
}

std::vector<FakeTray::Message> FakeTray::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<bool> FakeTray::images() const {
    std::lock_guard lock(mutex_);
    return images_;
}

bool act_releases_a_waiting_thread(const std::function<bool()>& ready, const std::function<void()>& act) {
    std::atomic<bool> give_up{false};
    std::atomic<int> tests{0};
    std::promise<void> released;
    std::future<void> released_future = released.get_future();
    std::thread waiter([&] {
        // A SystemClock of its own, so an installed fake clock has no part in this wait.
        SystemClock real;
        real.wait_until([&] {
            ++tests;
            return give_up.load() || ready();
        });
        released.set_value();
    });
    // The first test runs under the wait's lock; once it has run the thread
    // is waiting (or about to, still holding the lock a wake needs).
    while (tests.load() == 0) std::this_thread::yield();
    act();
    const bool ok = released_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The result is already in `ok`, so this forced release cannot count as a success. The flag
    // must be set before the wake: the waiter then finds its condition true, and join() returns
    // even if `act` woke nobody.
    give_up = true;
    wake_waiting_threads();
    waiter.join();
    return ok;
}

void CoreSeamsFixture::SetUp() {
    reset_state();
    reset_settings_to_defaults();
    install_clock(&fake_clock);
    install_dialogs(&fake_dialogs);
    install_tray(&fake_tray);
}

void CoreSeamsFixture::TearDown() {
    // The installed pointers lead to members of this fixture, so they are taken out before it is
    // destroyed.
    install_clock(nullptr);
    install_dialogs(nullptr);
    install_tray(nullptr);
    reset_state();
    reset_settings_to_defaults();
}

}  // namespace kw::test
