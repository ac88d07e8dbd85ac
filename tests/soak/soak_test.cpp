// Hours of simulated use: the monitoring loop, the recorder, the recording
// commands and the upload threads under the fake clock, against the local test
// server, with people coming and going, mode changes, recordings of 1 to 60
// minutes, the settings window opening, the camera dropping out and coming
// back, and the webhook failing in every way it can. All of it follows a fixed
// seed, so a failure repeats.
//
// Afterwards: resident memory flat after warm-up, threads and open files back
// to their baseline, every finished clip delivered and deleted or kept with a
// line naming it, no capture left open, the webhook token in no log line.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/videoio.hpp>
#include <random>
#include <set>

#include "discord/webhook.h"
#include "monitor/recording_commands.h"
#include "tests/monitor/monitor_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sanitizers.h"

namespace kw::test {
namespace {

namespace fs = std::filesystem;

#ifdef KW_TEST_UNDER_ASAN
constexpr bool SANITIZER_OWNS_THE_HEAP = true;
#else
constexpr bool SANITIZER_OWNS_THE_HEAP = false;
#endif

constexpr int FPS = 10;  // camera frames a second of virtual time
constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;
const std::string TOKEN = "SoakTok3n-xYzZy_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int entries_in(const char* dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}
int thread_count() {
    return entries_in("/proc/self/task");
}
int open_fd_count() {
    return entries_in("/proc/self/fd");
}

// A camera that can be unplugged: while `plugged` is false it does not open,
// and an open one fails every read.
struct Socket {
    std::atomic<bool> plugged{true};
    std::atomic<int> open_captures{0};
    std::atomic<long> frame_number{0};
};

class SoakCamera : public Capture {
public:
    explicit SoakCamera(Socket& socket) : socket_(socket), opened_(socket.plugged.load()) {
        if (opened_) ++socket_.open_captures;
    }
    ~SoakCamera() override { SoakCamera::release(); }
    bool is_opened() const override { return opened_; }
    bool read(cv::Mat& frame) override { return grab() && retrieve(frame); }
    bool grab() override {
        if (!opened_ || !socket_.plugged) return false;
        grabbed_ = static_cast<int>(socket_.frame_number++ % 1000);
        return true;
    }
    bool retrieve(cv::Mat& frame) override {
        if (!opened_ || grabbed_ < 0) return false;
        frame = moving_square_frame(grabbed_, WIDTH, HEIGHT);
        return true;
    }
    double get(int property) const override { return property == cv::CAP_PROP_FPS ? FPS : 0.0; }
    bool set(int, double) override { return true; }
    void release() override {
        if (opened_) --socket_.open_captures;
        opened_ = false;
    }

private:
    Socket& socket_;
    bool opened_;
    int grabbed_ = -1;
};

enum class Fault { None, Silent, Status500, Status429, Status413, Reset };
const char* fault_name(Fault f) {
    switch (f) {
        case Fault::None:
            return "none";
        case Fault::Silent:
            return "no answer";
        case Fault::Status500:
            return "500";
        case Fault::Status429:
            return "429";
        case Fault::Status413:
            return "413";
        case Fault::Reset:
            return "reset";
    }
    return "?";
}

void apply_fault(HttpTestServer& server, Fault f) {
    server.set_status(204);
    server.set_behaviour(HttpTestServer::Behaviour::Respond);
    switch (f) {
        case Fault::None:
            break;
        case Fault::Silent:
            server.set_behaviour(HttpTestServer::Behaviour::Silent);
            break;
        case Fault::Status500:
            server.set_status(500);
            break;
        case Fault::Status429:
            server.set_status(429);
            break;
        case Fault::Status413:
            server.set_status(413);
            break;
        case Fault::Reset:
            server.set_behaviour(HttpTestServer::Behaviour::Reset);
            break;
    }
}

struct Figures {
    double hours = 0;
    long rss_start = 0, rss_warm = 0, rss_end = 0;  // KiB
    int threads_base = 0, threads_peak = 0, threads_end = 0;
    int fds_base = 0, fds_end = 0;
    int clips_made = 0, posted = 0, kept = 0, dropped = 0;
    int recordings = 0, mode_changes = 0, settings_openings = 0, drop_outs = 0, faults = 0, reports = 0;
    int token_leaks = 0;
};

class SoakTest : public MonitorFixture {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        install_camera_opener([this](int) { return std::make_unique<SoakCamera>(socket); });
        loop.count_faces = [this](const cv::Mat&) { return people; };
        loop.recorder.writer_factory = [this](const std::string& path, const ClipCodec& codec,
                                              const ClipFormat& format) {
            auto writer = open_clip_writer(path, codec, format);
            if (writer->is_opened()) made.push_back(fs::path(path).filename().string());
            return writer;
        };
        set_webhook_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(1000)});
        DISCORD_WEBHOOK_URL.set(server.url("/api/webhooks/123456789012345678/" + TOKEN));
        CAMERA_RESOLUTION.set("160x120");
    }
    void TearDown() override {
        state().is_recording = false;
        state().is_settings_window_open = false;
        wait_for_clip_uploads(60.0);
        set_webhook_timeouts({});
        install_camera_opener({});
        MonitorFixture::TearDown();
    }

    // One camera frame's worth of virtual time, then one pass.
    void frame_pass() {
        fake_clock.advance(1.0 / FPS - 0.01);  // the pass itself waits 0.01 s
        monitoring_pass(loop);
    }

    // Runs `minutes` of simulated use, drawing the next events from `rng`
    // at the start of every simulated minute.
    void simulate(double minutes, std::mt19937& rng, Figures& f) {
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        const double end = fake_clock.now() + minutes * 60.0;
        double next_minute = fake_clock.now();
        double settings_close_at = 0, camera_back_at = 0, fault_ends_at = 0;
        while (fake_clock.now() < end) {
            if (fake_clock.now() >= next_minute) {
                next_minute += 60.0;
                harvest();
                // Arrivals and departures.
                if (chance(rng) < 0.3) people = std::clamp(people + (chance(rng) < 0.5 ? -1 : 1), 0, 5);
                if (chance(rng) < 0.1) {
                    const Mode modes[] = {Mode::None, Mode::Absence, Mode::Change};
                    state().selected_mode = modes[std::uniform_int_distribution<int>(0, 2)(rng)];
                    ++f.mode_changes;
                }
                if (!state().is_recording && chance(rng) < 0.05) {
                    fake_dialogs.script_answer(std::uniform_int_distribution<int>(1, 60)(rng));
                    command([] { prompt_for_recording(); });
                    ++f.recordings;
                } else if (state().is_recording && chance(rng) < 0.01) {
                    command([] { toggle_recording(); });  // stopped by hand
                }
                if (!state().is_settings_window_open && chance(rng) < 0.01) {
                    state().is_settings_window_open = true;
                    settings_close_at = fake_clock.now() + std::uniform_real_distribution<double>(10, 300)(rng);
                    ++f.settings_openings;
                }
                if (socket.plugged && chance(rng) < 0.03) {
                    socket.plugged = false;
                    camera_back_at = fake_clock.now() + std::uniform_real_distribution<double>(10, 180)(rng);
                    ++f.drop_outs;
                }
                if (fault_ends_at <= fake_clock.now() && chance(rng) < 0.05) {
                    const Fault fault = static_cast<Fault>(std::uniform_int_distribution<int>(1, 5)(rng));
                    apply_fault(server, fault);
                    fault_counts[fault_name(fault)]++;
                    fault_ends_at = fake_clock.now() + std::uniform_real_distribution<double>(60, 600)(rng);
                    ++f.faults;
                }
            }
            if (state().is_settings_window_open && fake_clock.now() >= settings_close_at) {
                state().is_settings_window_open = false;
            }
            if (!socket.plugged && fake_clock.now() >= camera_back_at) socket.plugged = true;
            if (fault_ends_at > 0 && fake_clock.now() >= fault_ends_at) {
                apply_fault(server, Fault::None);
                fault_ends_at = 0;
            }
            frame_pass();
            if (++passes_since_sample >= 50) {
                passes_since_sample = 0;
                f.threads_peak = std::max(f.threads_peak, thread_count());
            }
        }
    }

    // Takes the requests the server holds (it would otherwise keep every clip's
    // body for the whole run): the clips delivered and the reports posted.
    void harvest() {
        for (const ReceivedRequest& r : server.take_requests()) {
            if (r.content_type().rfind("multipart/form-data", 0) != 0) continue;
            for (const MultipartPart& p : r.parts()) {
                if (p.filename == "snapshot.jpg") ++reports;
                if (p.has_filename && r.answered_status >= 200 && r.answered_status <= 299)
                    delivered.insert(p.filename);
            }
        }
    }

    // A tray command as the dispatcher runs it: a failure (the start post
    // refused) is reported and goes no further.
    static void command(const std::function<void()>& f) { report_failures(CALLBACK_FAILURE, f); }

    // Ends a running recording and the settings pause, serves a few frames
    // and waits for the uploads and the server's connections to finish.
    void quiesce() {
        state().is_settings_window_open = false;
        socket.plugged = true;
        apply_fault(server, Fault::None);
        if (state().is_recording) command([] { toggle_recording(); });
        for (int i = 0; i < FPS; ++i) frame_pass();
        ASSERT_FALSE(state().is_recording);
        ASSERT_FALSE(loop.recorder.video_writer_info.has_value());
        ASSERT_TRUE(wait_for_clip_uploads(120.0));
        ASSERT_TRUE(settles([this] { return server.active_connections() == 0; }));
    }

    // Real time, at most `seconds`, for `done` to hold: threads the server
    // and the uploads end take a moment to leave /proc.
    static bool settles(const std::function<bool()>& done, double seconds = 10.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    TempWorkDir work;
    HttpTestServer server;
    Socket socket;
    int people = 0;
    int passes_since_sample = 0;
    std::vector<std::string> made;  // file names of the clips opened
    std::map<std::string, int> fault_counts;
    std::set<std::string> delivered;  // clip names answered with 2xx
    int reports = 0;
};

double soak_hours() {
    const char* text = std::getenv("KW_SOAK_HOURS");
    const double hours = text ? std::atof(text) : 1.0;
    return hours > 0 ? hours : 1.0;
}

TEST_F(SoakTest, HoursOfUseLeaveNothingBehind) {
    Figures f;
    f.hours = soak_hours();
    LogCapture log;
    std::mt19937 rng(20261214);
    state().monitoring_active = true;
    state().selected_mode = Mode::Change;

    // Warm-up: every library has made its threads and caches once. The
    // baselines are taken with no clip open and no upload running, as at the end.
    f.rss_start = resident_kib();
    const double warm_minutes = std::min(60.0, f.hours * 60.0 / 4.0);
    simulate(warm_minutes, rng, f);
    quiesce();
    f.rss_warm = resident_kib();
    f.threads_base = thread_count();
    f.fds_base = open_fd_count();
    simulate(f.hours * 60.0 - warm_minutes, rng, f);

    // The loop ends as the program ends it; the uploads finish.
    state().monitoring_active = false;
    monitoring_exit(loop);
    ASSERT_TRUE(wait_for_clip_uploads(120.0)) << clip_uploads_in_progress() << " uploads still running";
    f.rss_end = resident_kib();
    EXPECT_EQ(socket.open_captures.load(), 0) << "a capture was left open";

    // Threads and open files: the ones this test holds (the server, the log
    // capture) were there at the baseline too.
    EXPECT_TRUE(settles([&] { return thread_count() <= f.threads_base; }))
        << thread_count() << " threads, " << f.threads_base << " at the baseline";
    EXPECT_TRUE(settles([&] { return open_fd_count() <= f.fds_base; }))
        << open_fd_count() << " open files, " << f.fds_base << " at the baseline";
    f.threads_end = thread_count();
    f.fds_end = open_fd_count();
    // Flat: what a day of clips, posts and camera restarts may add to the heap
    // after warm-up is far below what one leaked frame per pass would. Under
    // the address sanitizer the resident size says nothing of the program (its
    // quarantine of freed blocks fills up for a long while); the leak check at
    // exit stands in for this there.
    if (!SANITIZER_OWNS_THE_HEAP) {
        EXPECT_LT(f.rss_end - f.rss_warm, 64 * 1024) << "resident memory grew after warm-up";
    }

    // Every clip: delivered (answered 2xx) and deleted, or still on disk with a
    // line naming it; none is deleted after a failed upload.
    harvest();
    f.reports = reports;
    const std::string text = log.text();
    f.clips_made = static_cast<int>(made.size());
    for (const std::string& name : made) {
        const bool on_disk = fs::exists(work.path() / name);
        if (!on_disk && delivered.count(name)) {
            ++f.posted;
        } else if (on_disk) {
            ++f.kept;
            EXPECT_NE(text.find(name), std::string::npos) << name << " is kept without a line naming it";
        } else {
            ++f.dropped;
        }
    }
    for (const auto& entry : fs::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("rec_", 0) == 0) {
            EXPECT_NE(std::find(made.begin(), made.end(), name), made.end()) << name << " was never opened";
        }
    }
    EXPECT_EQ(f.dropped, 0) << "clips deleted although their upload failed";
    // The run went through what it is meant to prove.
    EXPECT_GT(f.recordings, 0);
    EXPECT_GT(f.clips_made, 0);
    EXPECT_GT(f.reports, 0);
    EXPECT_GT(f.faults, 0);
    f.token_leaks = 0;
    for (const std::string& line : log.lines()) {
        if (line.find(TOKEN) != std::string::npos) ++f.token_leaks;
    }
    EXPECT_EQ(f.token_leaks, 0);

    std::printf(
        "soak: %.1f simulated hours; %d recordings, %d mode changes, %d settings openings, %d camera "
        "drop-outs, %d webhook faults",
        f.hours, f.recordings, f.mode_changes, f.settings_openings, f.drop_outs, f.faults);
    for (const auto& [name, n] : fault_counts) std::printf(" [%s: %d]", name.c_str(), n);
    std::printf("\nsoak: resident memory %ld KiB at start, %ld KiB after warm-up, %ld KiB at the end\n", f.rss_start,
                f.rss_warm, f.rss_end);
    std::printf("soak: threads baseline %d, peak %d, end %d; open files baseline %d, end %d\n", f.threads_base,
                f.threads_peak, f.threads_end, f.fds_base, f.fds_end);
    std::printf(
        "soak: clips made %d, posted %d, kept %d, deleted after a failed upload %d; report posts %d; "
        "token leaks %d\n",
        f.clips_made, f.posted, f.kept, f.dropped, f.reports, f.token_leaks);
}

}  // namespace
}  // namespace kw::test
