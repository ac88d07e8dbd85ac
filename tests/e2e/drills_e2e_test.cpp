// Fault drills: the real program driven through the tray while the webhook,
// the camera or the working directory misbehaves. Each drill checks what a
// person would see: the box, the log line, the files left, and that the
// program goes on working and quits with 0.
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <signal.h>
#include <sys/statvfs.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string WEBHOOK_PATH = "/api/webhooks/88/drill-token";

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = SteadyClock::now() + timeout;
    while (SteadyClock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

bool dismiss(const VirtualDesktop& desktop, const std::string& box, const std::string& title) {
    desktop.key_to_window(box, "Return");
    return desktop.wait_window_gone(title, 10s);
}

// Stops the running recording from the tray (its clip ends at the next frame).
::testing::AssertionResult stop_recording(const VirtualDesktop& desktop, const AppUnderTest& app) {
    if (!desktop.choose_tray_item(4)) return ::testing::AssertionFailure() << "no tray menu";
    const std::string box = desktop.wait_for_window("録画停止", 30s);
    if (box.empty()) return ::testing::AssertionFailure() << "no stop box\n" << app.log();
    if (!dismiss(desktop, box, "録画停止")) return ::testing::AssertionFailure() << "stop box stays";
    return ::testing::AssertionSuccess();
}

// The clip file a "kept" line names, or "".
std::string kept_clip(const std::string& log) {
    static const std::regex kept("送信できなかったため、ローカルファイル\\((rec_[0-9_]+\\.(mp4|avi))\\)を残しました。");
    std::smatch m;
    return std::regex_search(log, m, kept) ? m[1].str() : "";
}

int count_frames(const fs::path& file) {
    cv::VideoCapture cap(file.string());
    int n = 0;
    for (cv::Mat f; cap.read(f); ++n) {
    }
    return n;
}

// Width of the tray host's window: it grows by an icon's width per icon.
int trayer_width(const VirtualDesktop& desktop) {
    std::istringstream ids(desktop.xdotool({"search", "--onlyvisible", "--class", "trayer"}));
    int widest = 0;
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        std::istringstream lines(desktop.xdotool({"getwindowgeometry", "--shell", id}));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0) widest = std::max(widest, std::atoi(line.c_str() + 6));
        }
    }
    return widest;
}

// The first line of the log whose text (after its time) starts with
// `prefix`, without the time, or "".
std::string line_starting(const std::string& log, const std::string& prefix) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        line = kw::test::without_log_time(line);
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

// ---------------------------------------------------------------------------
// The webhook.

TEST(DrillsE2E, WebhookThatNeverAnswersEndsInTheSendErrorBoxAndTheProgramGoesOn) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    server.set_behaviour(kw::test::HttpTestServer::Behaviour::Silent);
    ASSERT_TRUE(session.start());

    const auto chosen = SteadyClock::now();
    const auto [box, is_error] = snapshot_outcome(desktop, 60s);
    const auto waited = SteadyClock::now() - chosen;
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("error-box");
    EXPECT_TRUE(is_error) << app.log();
    // The 10 s bound on a silent wait ends it, well before the 30 s bound.
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 28s);
    EXPECT_TRUE(app.wait_for_log("Discord通知エラー: タイムアウト: 10秒間データの送受信がありませんでした", 5s))
        << app.log();
    ASSERT_TRUE(dismiss(desktop, box, "送信エラー"));

    // The program goes on: once the webhook answers, the next snapshot goes through.
    server.set_behaviour(kw::test::HttpTestServer::Behaviour::Respond);
    const auto [done, failed] = snapshot_outcome(desktop, 60s);
    ASSERT_FALSE(done.empty()) << app.log();
    EXPECT_FALSE(failed) << app.log();
    ASSERT_TRUE(dismiss(desktop, done, "送信完了"));

    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(app.log().find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

TEST(DrillsE2E, WebhookThatResetsTheConnectionMidBodyEndsInTheSendErrorBox) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    server.set_behaviour(kw::test::HttpTestServer::Behaviour::ResetMidBody);
    ASSERT_TRUE(session.start());

    const auto chosen = SteadyClock::now();
    const auto [box, is_error] = snapshot_outcome(desktop, 60s);
    const auto waited = SteadyClock::now() - chosen;
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("error-box");
    EXPECT_TRUE(is_error) << app.log();
    EXPECT_EQ(server.resets(), 1u) << "the drill never reset a connection";
    // A reset is an answer: no time-out is waited for.
    EXPECT_LT(waited, 10s);
    const std::string line = line_starting(app.log(), "Discord通知エラー: ");
    EXPECT_NE(line.find("Connection reset by peer"), std::string::npos) << app.log();
    ASSERT_TRUE(dismiss(desktop, box, "送信エラー"));

    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(app.log().find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

// A snapshot answered with an error status: the send-error box, and the log
// line naming the status. Nothing is retried, Retry-After or not.
TEST(DrillsE2E, SnapshotAnsweredWithAnErrorStatusNamesTheStatus) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    ASSERT_TRUE(session.start());

    struct Case {
        int status;
        std::string headers;
        std::string line;
    };
    const std::vector<Case> cases{
        {404, "", "Discord通知エラー: HTTPエラー 404 Not Found"},
        {429, "Retry-After: 2\r\n", "Discord通知エラー: HTTPエラー 429 Too Many Requests"},
        {500, "", "Discord通知エラー: HTTPエラー 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.set_status(c.status);
        server.set_extra_headers(c.headers);
        const auto [box, is_error] = snapshot_outcome(desktop, 60s);
        ASSERT_FALSE(box.empty()) << app.log();
        desktop.screenshot("box-" + std::to_string(c.status));
        EXPECT_TRUE(is_error) << app.log();
        EXPECT_TRUE(app.wait_for_log(c.line, 5s)) << app.log();
        ASSERT_TRUE(dismiss(desktop, box, "送信エラー"));
    }
    // Past the 429's Retry-After: still one request per snapshot.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(server.request_count(), cases.size());
    EXPECT_EQ(app.log().find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

TEST(DrillsE2E, ClipAnsweredWith413StaysInTheWorkingDirectoryWithItsLine) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 3, WEBHOOK_PATH));
    server.set_status(413);
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(start_recording(desktop, app));
    ASSERT_TRUE(app.wait_for_log("録画クリップ #1 を開始", 30s)) << app.log();
    std::this_thread::sleep_for(3s);  // a few seconds of clip
    ASSERT_TRUE(stop_recording(desktop, app));

    ASSERT_TRUE(app.wait_for_log("を残しました。", 90s)) << app.log();
    EXPECT_TRUE(app.wait_for_log("録画クリップの送信に失敗しました: HTTPエラー 413 Payload Too Large", 5s))
        << app.log();
    const std::string clip = kept_clip(app.log());
    ASSERT_FALSE(clip.empty()) << app.log();
    ASSERT_TRUE(fs::exists(app.workdir() / clip));
    EXPECT_GT(count_frames(app.workdir() / clip), 15) << "the kept clip plays";
    // The upload did reach the server: the clip was refused, not lost on the way.
    bool clip_posted = false;
    for (const auto& r : server.requests()) {
        const auto parts = r.parts();
        if (parts.size() == 2 && parts[1].filename == clip) clip_posted = true;
    }
    EXPECT_TRUE(clip_posted);
    EXPECT_EQ(app.log().find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
    EXPECT_TRUE(fs::exists(app.workdir() / clip));
}

// An https webhook whose certificate nobody vouches for: the handshake is
// refused, so nothing is sent, and the error box comes up.
TEST(DrillsE2E, HttpsWebhookWithASelfSignedCertificateIsRefused) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    const fs::path tls = artifacts / "tls";
    fs::create_directories(tls);
    int status = -1;
    run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
                 "-keyout", (tls / "key.pem").string(), "-out", (tls / "cert.pem").string()},
                {}, &status);
    ASSERT_EQ(status, 0) << "openssl could not make a certificate";
    const int port = kw::test::refused_port();
    Process tls_server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", (tls / "cert.pem").string(),
                        "-key", (tls / "key.pem").string(), "-www"},
                       tls, {}, tls / "s_server.txt");
    const auto tls_output = [&] {
        std::ifstream in(tls / "s_server.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(wait_until([&] { return tls_output().find("ACCEPT") != std::string::npos; }, 30s)) << tls_output();

    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook("https://127.0.0.1:" + std::to_string(port) + "/api/webhooks/88/drill-token"));
    ASSERT_TRUE(session.start());

    const auto [box, is_error] = snapshot_outcome(desktop, 60s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("error-box");
    EXPECT_TRUE(is_error) << app.log();
    const std::string line = line_starting(app.log(), "Discord通知エラー: ");
    EXPECT_NE(line.find("SSL certificate problem: self-signed certificate"), std::string::npos) << app.log();
    ASSERT_TRUE(dismiss(desktop, box, "送信エラー"));

    EXPECT_EQ(tls_output().find("POST"), std::string::npos) << "a request went over the refused connection\n"
                                                            << tls_output();
    EXPECT_EQ(app.log().find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
}

// ---------------------------------------------------------------------------
// The camera.

TEST(DrillsE2E, CameraThatNeverOpensIsRetriedEveryFiveSecondsAndTheTrayStaysResponsive) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));  // no camera_0 file
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("'absence' モードで監視を開始します。", 15s)) << app.log();
    const std::string failed = "監視カメラの起動に失敗しました。5秒後にリトライします。";
    std::vector<SteadyClock::time_point> seen;
    const auto end = SteadyClock::now() + 90s;
    while (seen.size() < 3 && SteadyClock::now() < end) {
        if (count_of(app.log(), failed) > seen.size()) seen.push_back(SteadyClock::now());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(seen.size(), 3u) << app.log();
    for (size_t i = 1; i < seen.size(); ++i) {
        const auto gap = seen[i] - seen[i - 1];
        EXPECT_GE(gap, 4500ms) << "retry " << i;
        EXPECT_LT(gap, 15s) << "retry " << i;
    }

    // The tray still answers: a snapshot tells the user the camera is missing.
    ASSERT_TRUE(desktop.choose_tray_item(5));
    const std::string box = desktop.wait_for_window("カメラエラー", 30s);
    ASSERT_FALSE(box.empty()) << app.log();
    desktop.screenshot("camera-error-box");
    ASSERT_TRUE(dismiss(desktop, box, "カメラエラー"));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(session.quit(), 0);
}

// A camera that delivers a few frames and then fails every read. Whether the
// loop reopens it or reads on, the user sees the failed-read line, nothing
// crashes and quit works.
TEST(DrillsE2E, CameraThatFailsEveryReadKeepsTheProgramRunning) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    {
        cv::VideoWriter writer((app.workdir() / "camera_0.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                               15, cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 5; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(40 * i, 80, 120)));
    }
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    ASSERT_TRUE(session.start());

    ASSERT_TRUE(desktop.choose_tray_item(1));
    ASSERT_TRUE(app.wait_for_log("監視カメラを起動しました。", 30s)) << app.log();
    const std::string failed = "カメラからフレームを取得できませんでした。";
    ASSERT_TRUE(wait_until([&] { return count_of(app.log(), failed) >= 3; }, 60s)) << app.log();
    EXPECT_TRUE(app.running());
    EXPECT_EQ(session.quit(), 0);
}

// ---------------------------------------------------------------------------
// The working directory.

// The working directory turns read-only under a running program (run as an
// unprivileged user: root writes through permission bits). config.json and
// the clip each fail with their line; the log goes on through the handle it
// opened at start-up.
TEST(DrillsE2E, WorkingDirectoryTurnedReadOnlyFailsConfigAndClipWithTheirLines) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    ASSERT_TRUE(session.prepare("static_empty.avi", 3, WEBHOOK_PATH));
    int status = -1;
    run_command({"chown", "-R", "nobody:nogroup", app.home().string()}, {}, &status);
    ASSERT_EQ(status, 0);
    app.set_command_prefix({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    ASSERT_TRUE(session.start()) << app.output();
    {
        std::ifstream proc("/proc/" + std::to_string(app.pid()) + "/status");
        std::string text((std::istreambuf_iterator<char>(proc)), std::istreambuf_iterator<char>());
        ASSERT_EQ(text.find("\nUid:\t0\t"), std::string::npos) << "the program must not run as root";
    }
    ASSERT_TRUE(app.wait_for_log("\n", 10s));
    fs::permissions(app.workdir(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    struct Writable {
        fs::path dir;
        ~Writable() {
            std::error_code ec;
            fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, ec);
        }
    } writable{app.workdir()};

    // Applying the settings window cannot save config.json.
    ASSERT_TRUE(desktop.choose_tray_item(6));
    const std::string window = desktop.wait_for_window("^設定$", 30s);
    ASSERT_FALSE(window.empty()) << app.log();
    std::this_thread::sleep_for(1s);
    const auto geometry = window_geometry(desktop, window);
    ASSERT_TRUE(geometry);
    // 適用して閉じる sits centred at the window's foot; the reported geometry
    // can be a title bar's height off, so a few heights are tried (a click
    // beside the button does nothing).
    const std::string save_failed = "設定ファイルの保存中にエラーが発生しました: ";
    for (const int from_foot : {25, 5, 45, 15, 35}) {
        desktop.xdotool({"mousemove", std::to_string(geometry->x + geometry->width / 2),
                         std::to_string(geometry->y + geometry->height - from_foot), "click", "1"});
        if (app.wait_for_log(save_failed, 4s)) break;
    }
    if (!app.wait_for_log(save_failed, 10s)) desktop.screenshot("apply-not-pressed");
    const std::string save_line = line_starting(app.log(), save_failed);
    ASSERT_FALSE(save_line.empty()) << app.log();
    EXPECT_NE(save_line.find("Permission denied"), std::string::npos) << save_line;
    EXPECT_TRUE(desktop.wait_window_gone("^設定$", 15s));

    // A recording cannot create its clip.
    ASSERT_TRUE(start_recording(desktop, app));
    const std::string clip_failed = "エラー: 録画ファイル(rec_";
    ASSERT_TRUE(app.wait_for_log(clip_failed, 30s)) << app.log();
    const std::string clip_line = line_starting(app.log(), clip_failed);
    EXPECT_NE(clip_line.find("Permission denied"), std::string::npos) << clip_line;
    EXPECT_TRUE(app.running());

    for (const auto& e : fs::directory_iterator(app.workdir())) {
        EXPECT_NE(e.path().filename().string().rfind("rec_", 0), 0u) << e.path();
    }
    EXPECT_EQ(app.log().find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0);
    // The closing line went to the log through the handle opened at start.
    EXPECT_NE(app.log().find("アプリケーションを終了します。"), std::string::npos);
}

// A small file system mounted as the working directory, taken up to its last
// few hundred KiB before a recording starts.
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir_);
        int status = -1;
        run_command({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_.string()}, {}, &status);
        mounted_ = status == 0;
    }
    ~SmallDisk() {
        if (!mounted_) return;
        int status = -1;
        run_command({"umount", dir_.string()}, {}, &status);
        if (status != 0) run_command({"umount", "-l", dir_.string()});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    long long free_bytes() const {
        struct statvfs st {};
        if (::statvfs(dir_.c_str(), &st) != 0) return -1;
        return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
    }
    // Leaves about `left` bytes free.
    void fill_leaving(long long left) const {
        std::ofstream out(dir_ / "filler.bin", std::ios::binary);
        const std::string block(64 * 1024, '\0');
        while (out && free_bytes() > left + static_cast<long long>(block.size())) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            out.flush();
        }
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

TEST(DrillsE2E, DiskThatFillsWhileAClipIsWrittenKeepsTheProgramRunning) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    const fs::path disk_dir = artifacts / "small-disk";
    SmallDisk disk(disk_dir, "16m");
    if (!disk.mounted()) GTEST_SKIP() << "mount -t tmpfs is not permitted on this machine: no disk-full drill";

    // The camera file lives outside the small disk; the working directory links to it.
    ASSERT_GT(write_looped_video(shared_video("static_empty.avi"), artifacts / "camera_0.avi", 3), 0);
    fs::create_symlink(artifacts / "camera_0.avi", disk_dir / "camera_0.avi");
    app.run_in(disk_dir);
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    ASSERT_TRUE(session.start()) << app.output();
    ASSERT_TRUE(app.wait_for_log("\n", 10s));
    disk.fill_leaving(256 * 1024);

    ASSERT_TRUE(start_recording(desktop, app));
    ASSERT_TRUE(wait_until([&] { return app.output().find("録画クリップ #1 を開始") != std::string::npos; }, 30s))
        << app.output();
    EXPECT_TRUE(wait_until([&] { return disk.free_bytes() < 16 * 1024; }, 60s)) << "the clip never filled the disk";
    ASSERT_TRUE(stop_recording(desktop, app));

    // The log file shares the full disk; the program's standard output, kept
    // outside it, has every line.
    ASSERT_TRUE(
        wait_until([&] { return app.output().find("指定時間の録画が完了しました。") != std::string::npos; }, 60s))
        << app.output();
    static const std::regex cut_short(
        "エラー: 録画クリップ #1 \\((rec_[0-9_]+\\.(mp4|avi))\\) を最後まで書き込めませんでした"
        "\\(ディスクの空き容量不足など\\)。送信せずにファイルを残します。");
    const std::string output = app.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, cut_short)) << output;
    EXPECT_TRUE(fs::exists(disk_dir / m[1].str())) << "the clip stays where it was written";
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.content_type().rfind("multipart/form-data", 0), std::string::npos)
            << "a clip that does not play was uploaded";
    }
    EXPECT_TRUE(app.running());
    EXPECT_EQ(output.find("drill-token"), std::string::npos);
    EXPECT_EQ(session.quit(), 0) << app.output();
    std::error_code ec;
    fs::copy_file(disk_dir / "app_log.txt", artifacts / "app_log-on-the-small-disk.txt", ec);
}

// ---------------------------------------------------------------------------
// Two programs in one working directory. Whatever the second does (ends at a
// lock, or runs beside the first), the first keeps running and quits with 0.

TEST(DrillsE2E, SecondProgramInTheSameWorkingDirectoryLeavesTheFirstRunning) {
    E2ESession session;
    auto& [artifacts, server, desktop, app] = session;
    fs::copy_file(shared_video("arrive_leave.avi"), app.workdir() / "camera_0.avi");
    app.write_config(config_with_webhook(server.url(WEBHOOK_PATH)));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(wait_until([&] { return trayer_width(desktop) > 0; }, 10s));
    const int one_icon = trayer_width(desktop);

    // The second start says so in a box and ends with 0 once it is closed;
    // its icon never docks.
    AppUnderTest second("kestrelwatch-filecam", artifacts / "second");
    second.run_in(app.workdir());
    second.start(desktop);
    const std::string second_box = desktop.wait_for_window("^監視アプリ$", 30s);
    desktop.screenshot("second-started");
    ASSERT_FALSE(second_box.empty()) << second.output();
    EXPECT_EQ(trayer_width(desktop), one_icon);
    desktop.key_to_window(second_box, "Return");
    EXPECT_EQ(second.wait_exit(15s), std::optional<int>(0)) << second.output();
    EXPECT_TRUE(app.running()) << app.log();

    // The first still works: a snapshot goes out.
    const auto [box, is_error] = snapshot_outcome(desktop, 60s);
    ASSERT_FALSE(box.empty()) << app.log();
    EXPECT_FALSE(is_error) << app.log();
    ASSERT_TRUE(dismiss(desktop, box, "送信完了"));
    EXPECT_EQ(session.quit(), 0) << app.log();
}

}  // namespace
}  // namespace kw::e2e
