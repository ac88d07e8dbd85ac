// Hours of simulated use: the monitoring loop, the recorder, the recording
// commands and the outbox under the fake clock, against the local test
// server, with people coming and going, mode changes, recordings of 1 to 60
// minutes, the settings window opening, the camera dropping out and coming
// back, and the webhook failing in every way it can: network outages (nothing
// listens), bursts of 429 with retry_after, silence, resets, 500 and 413. All
// of it follows a fixed seed, so a failure repeats.
//
// Afterwards: resident memory flat after warm-up, threads and open files back
// to their baseline; every report made delivered exactly once or given up with
// its line, every finished clip delivered exactly once and deleted or kept
// with a line naming it, the outbox empty once the network is back; no capture
// left open, the webhook token in no log line and no outbox file.

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/videoio.hpp>
#include <random>
#include <set>

#include "delivery/outbox.h"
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

enum class Fault { None, Silent, Status500, Status429, Status413, Reset, Outage, Burst429 };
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
        case Fault::Outage:
            return "network down";
        case Fault::Burst429:
            return "429 with retry_after";
    }
    return "?";
}

struct Figures {
    double hours = 0;
    long rss_start = 0, rss_warm = 0, rss_end = 0;  // KiB
    int threads_base = 0, threads_peak = 0, threads_end = 0;
    int fds_base = 0, fds_end = 0;
    int clips_made = 0, posted = 0, kept = 0, dropped = 0;
    int recordings = 0, mode_changes = 0, settings_openings = 0, drop_outs = 0, faults = 0, reports = 0;
    int token_leaks = 0;
    size_t reports_made = 0, reports_delivered = 0, reports_given_up = 0;
    int duplicates = 0;
};

class SoakTest : public MonitorFixture {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        install_camera_opener([this](int) { return std::make_unique<SoakCamera>(socket); });
        loop.count_faces = [this](const cv::Mat&) { return people; };
        loop.recorder.open_writer = [this](const std::string& path, const ClipCodec& codec,
                                              const ClipFormat& format) {
            auto writer = open_clip_writer(path, codec, format);
            if (writer->is_opened()) made.push_back(fs::path(path).filename().string());
            return writer;
        };
        set_webhook_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(1000)});
        DISCORD_WEBHOOK_URL.set(webhook_url);
        CAMERA_RESOLUTION.set("160x120");
    }
    void TearDown() override {
        state().is_recording = false;
        state().is_settings_window_open = false;
        set_webhook_timeouts({});
        install_camera_opener({});
        MonitorFixture::TearDown();
    }

    void apply_fault(Fault f, std::mt19937& rng) {
        server.set_status(204);
        server.set_behaviour(HttpTestServer::Behaviour::Respond);
        server.set_body("");
        server.set_extra_headers("");
        DISCORD_WEBHOOK_URL.set(webhook_url);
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
            case Fault::Outage:
                DISCORD_WEBHOOK_URL.set(nobody_url);
                break;
            case Fault::Burst429: {
                server.set_status(429);
                const double wait = std::uniform_real_distribution<double>(0.2, 40.0)(rng);
                server.set_body("{\"message\": \"You are being rate limited.\", \"retry_after\": " +
                                std::to_string(wait) + ", \"global\": false}");
                if (wait > 20) server.set_extra_headers("Retry-After: " + std::to_string(static_cast<int>(wait) + 1) + "\r\n");
                break;
            }
        }
    }

    // One camera frame's worth of virtual time, then one pass, then whatever
    // the outbox has due (its senders' work, on this thread).
    void frame_pass() {
        fake_clock.advance(1.0 / FPS - 0.01);  // the pass itself waits 0.01 s
        monitoring_pass(loop);
        deliver();
    }

    // Sends everything in the outbox, moving the clock to each next attempt.
    bool drain() {
        for (int i = 0; i < 100000; ++i) {
            const double due = std::min(outbox->pump(Lane::Reports), outbox->pump(Lane::Clips));
            if (outbox->pending(Lane::Reports) == 0 && outbox->pending(Lane::Clips) == 0) return true;
            if (std::isfinite(due) && due > fake_clock.now()) fake_clock.set(due);
        }
        return false;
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
                    const Fault fault = static_cast<Fault>(std::uniform_int_distribution<int>(1, 7)(rng));
                    apply_fault(fault, rng);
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
                apply_fault(Fault::None, rng);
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
            const bool answered_2xx = r.answered_status >= 200 && r.answered_status <= 299;
            if (r.content_type().rfind("multipart/form-data", 0) != 0) {
                // Text-only: the camera's loss (report lane), or the
                // recording's start and end posts (clip lane).
                if (r.content().rfind("**カメラ", 0) == 0) {
                    ++reports;
                    if (answered_2xx) ++reports_delivered;
                }
                continue;
            }
            for (const MultipartPart& p : r.parts()) {
                if (p.filename == "snapshot.jpg") {
                    ++reports;
                    if (answered_2xx) ++reports_delivered;
                } else if (p.has_filename && answered_2xx) {
                    delivered[p.filename] += 1;
                }
            }
        }
    }

    // A tray command as the dispatcher runs it: a failure (the start post
    // refused) is reported and goes no further.
    static void command(const std::function<void()>& f) { report_failures(CALLBACK_FAILURE, f); }

    // Ends a running recording and the settings pause, serves a few frames
    // and waits for the uploads and the server's connections to finish.
    void quiesce(std::mt19937& rng) {
        state().is_settings_window_open = false;
        socket.plugged = true;
        apply_fault(Fault::None, rng);
        if (state().is_recording) command([] { toggle_recording(); });
        for (int i = 0; i < FPS; ++i) frame_pass();
        ASSERT_FALSE(state().is_recording);
        ASSERT_FALSE(loop.recorder.video_writer_info.has_value());
        ASSERT_TRUE(drain());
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

    HttpTestServer server;
    const std::string webhook_url = server.url("/api/webhooks/123456789012345678/" + TOKEN);
    const std::string nobody_url =
        "http://127.0.0.1:" + std::to_string(refused_port()) + "/api/webhooks/123456789012345678/" + TOKEN;
    Socket socket;
    int people = 0;
    int passes_since_sample = 0;
    std::vector<std::string> made;  // file names of the clips opened
    std::map<std::string, int> fault_counts;
    std::map<std::string, int> delivered;  // clip name -> times answered with 2xx
    int reports = 0;                       // report posts that reached the server
    size_t reports_delivered = 0;          // ... and were answered with 2xx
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
    quiesce(rng);
    f.rss_warm = resident_kib();
    f.threads_base = thread_count();
    f.fds_base = open_fd_count();
    simulate(f.hours * 60.0 - warm_minutes, rng, f);

    // What the outbox holds at the end, then the loop ends as the program ends
    // it; with the network back, the outbox empties.
    for (const auto& entry : fs::recursive_directory_iterator(work.path() / "outbox")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find(TOKEN), std::string::npos) << entry.path();
        }
    }
    state().monitoring_active = false;
    monitoring_exit(loop);
    apply_fault(Fault::None, rng);
    ASSERT_TRUE(drain()) << outbox->pending(Lane::Reports) << " reports and " << outbox->pending(Lane::Clips)
                         << " clip-lane posts left";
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
        const int times = delivered.count(name) ? delivered.at(name) : 0;
        if (times > 1) {
            ++f.duplicates;
            ADD_FAILURE() << name << " was delivered " << times << " times";
        }
        if (!on_disk && times == 1) {
            ++f.posted;
        } else if (on_disk) {
            EXPECT_EQ(times, 0) << name << " was delivered and kept";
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
    EXPECT_EQ(outbox->counts(Lane::Clips).deleted_for_room, 0u) << "an hour's clips fit in the outbox";

    // Every report made: delivered exactly once, or refused for good (413)
    // with its line. None is left, none went twice.
    const Outbox::Counts report_counts = outbox->counts(Lane::Reports);
    f.reports_made = report_counts.queued;
    f.reports_delivered = reports_delivered;
    f.reports_given_up = report_counts.given_up;
    EXPECT_EQ(reports_delivered, report_counts.delivered) << "a report answered 2xx more than once";
    EXPECT_EQ(report_counts.queued, report_counts.delivered + report_counts.given_up);
    EXPECT_EQ(outbox->pending(Lane::Reports), 0u);
    EXPECT_EQ(outbox->pending(Lane::Clips), 0u);
    EXPECT_GT(fault_counts["network down"] + fault_counts["429 with retry_after"], 0);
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
        "soak: clips made %d, posted %d, kept %d, deleted after a failed upload %d, delivered twice %d; "
        "report posts %d; reports made %zu, delivered %zu, refused for good %zu; token leaks %d\n",
        f.clips_made, f.posted, f.kept, f.dropped, f.duplicates, f.reports, f.reports_made, f.reports_delivered,
        f.reports_given_up, f.token_leaks);
}

}  // namespace
}  // namespace kw::test
