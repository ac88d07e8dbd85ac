#include "tests/e2e/e2e_support.h"

#include <opencv2/imgcodecs.hpp>

namespace kw::e2e {

cv::Scalar tray_icon_colour(const fs::path& screenshot, std::pair<int, int> centre) {
    const cv::Mat img = cv::imread(screenshot.string());
    if (img.empty()) return cv::Scalar(-1, -1, -1);
    const cv::Rect box = cv::Rect(centre.first - 8, centre.second - 8, 16, 16) & cv::Rect(0, 0, img.cols, img.rows);
    return cv::mean(img(box));
}

bool icon_looks_on(const cv::Scalar& bgr) { return bgr[1] - bgr[2] > 30; }

bool is_monitoring_thread_line(const std::string& line) {
    return line == "監視スレッドを終了します。" || line == "カメラを解放しました。" || line.empty();
}

}  // namespace kw::e2e

#include "tests/support/test_support.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <map>
#include <sstream>
#include <thread>

#include <signal.h>

namespace kw::e2e {

fs::path shared_video(const std::string& name) { return kw::test::testdata_dir() / "video" / name; }

int write_looped_video(const fs::path& source, const fs::path& path, int loops, cv::Size size, double fps) {
    cv::VideoCapture in(source.string());
    if (!in.isOpened()) return 0;
    const double rate = fps > 0 ? fps : in.get(cv::CAP_PROP_FPS);
    std::vector<cv::Mat> frames;
    for (cv::Mat f; in.read(f);) {
        if (size.width > 0) cv::resize(f, f, size);
        frames.push_back(f.clone());
    }
    if (frames.empty()) return 0;
    cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), rate, frames[0].size());
    if (!out.isOpened()) return 0;
    int written = 0;
    for (int i = 0; i < loops; ++i) {
        for (const auto& f : frames) {
            out.write(f);
            ++written;
        }
    }
    return written;
}

std::optional<std::pair<int, int>> find_text_field(const fs::path& screenshot, cv::Rect area, int min_width) {
    const cv::Mat img = cv::imread(screenshot.string());
    if (img.empty()) return std::nullopt;
    area &= cv::Rect(0, 0, img.cols, img.rows);
    int best_len = 0, best_x = 0, best_y = 0;
    // A field is at least a few rows high: a run counts only when the row two
    // below is white at the same place too (a one-pixel line is not a field).
    auto white = [&](int x, int y) {
        const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    };
    for (int y = area.y; y + 2 < area.y + area.height; ++y) {
        int run = 0;
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (white(x, y) && white(x, y + 2)) {
                ++run;
                if (run > best_len) {
                    best_len = run;
                    best_x = x - run / 2;
                    best_y = y;
                }
            } else {
                run = 0;
            }
        }
    }
    if (best_len < min_width) return std::nullopt;
    return std::make_pair(best_x, best_y + 6);
}

std::optional<cv::Rect> window_geometry(const VirtualDesktop& desktop, const std::string& window) {
    const std::string geo = desktop.xdotool({"getwindowgeometry", "--shell", window});
    std::map<std::string, int> v;
    std::istringstream lines(geo);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    if (!v.count("WIDTH")) return std::nullopt;
    return cv::Rect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
}

}  // namespace kw::e2e

namespace kw::e2e {
int open_handles(int pid, const fs::path& file) {
    int count = 0;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(file, ec);
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const fs::path p = fs::read_symlink(e.path(), link_ec);
        if (!link_ec && p == target) ++count;
    }
    return count;
}
}  // namespace kw::e2e

namespace kw::e2e {
std::vector<std::pair<int, int>> find_tab_centres(const fs::path& screenshot, cv::Rect area, int tabs) {
    const cv::Mat img = cv::imread(screenshot.string());
    if (img.empty()) return {};
    area &= cv::Rect(0, 0, img.cols, img.rows);
    auto level = [&](int x, int y) {
        const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
        return std::max({p[0], p[1], p[2]});
    };
    for (int y = area.y; y < std::min(area.y + 100, area.y + area.height); ++y) {
        std::vector<int> borders;
        // The tab widget holds the left part of the window; the rest is the preview.
        for (int x = area.x + 1; x < area.x + area.width * 6 / 10; ++x) {
            if (level(x, y) < 0xD0 && level(x - 1, y) > 0xE0) borders.push_back(x);
        }
        bool wide = static_cast<int>(borders.size()) == tabs + 1;
        for (size_t i = 1; wide && i < borders.size(); ++i) wide = borders[i] - borders[i - 1] > 40;
        if (wide) {
            std::vector<std::pair<int, int>> centres;
            for (int i = 0; i < tabs; ++i) centres.emplace_back((borders[i] + borders[i + 1]) / 2, y + 4);
            return centres;
        }
    }
    return {};
}
}  // namespace kw::e2e

namespace kw::e2e {

E2ESession::E2ESession(const std::string& program)
    : artifacts(artifacts_dir_for_current_test()), desktop(artifacts), app(program, artifacts / "work") {}

bool E2ESession::prepare(const std::string& video, int loops, const std::string& webhook_path) {
    if (write_looped_video(shared_video(video), app.workdir() / "camera_0.avi", loops) <= 0) return false;
    app.write_config(config_with_webhook(server.url(webhook_path)));
    return true;
}

bool E2ESession::start() {
    app.start(desktop);
    return desktop.tray_icon_centre(std::chrono::seconds(20)).has_value();
}

bool start_absence(E2ESession& session, const std::string& model) {
    const std::string url = session.server.url("/api/webhooks/7/e2e-token");
    session.app.write_config(model.empty() ? config_with_webhook(url)
                                           : "{\n    \"discordWebhookUrl\": \"" + url +
                                                 "\",\n    \"detectionModel\": \"" + model + "\"\n}");
    return session.start() && session.desktop.choose_tray_item(1) &&
           session.app.wait_for_log("監視カメラを起動しました。", std::chrono::seconds(20));
}

std::vector<kw::test::MultipartPart> expect_one_arrival_report(E2ESession& session,
                                                               std::chrono::steady_clock::time_point video_start) {
    const AppUnderTest& app = session.app;
    if (!session.server.wait_for_requests(1, 30)) {
        ADD_FAILURE() << "no post\n" << app.log();
        return {};
    }
    std::this_thread::sleep_until(video_start + std::chrono::seconds(42));  // the whole video has played
    const auto requests = session.server.requests();
    if (requests.size() != 1u) {
        ADD_FAILURE() << requests.size() << " posts\n" << app.log();
        return {};
    }
    auto parts = requests[0].parts();
    if (parts.size() != 2u) {
        ADD_FAILURE() << parts.size() << " parts";
        return {};
    }
    EXPECT_EQ(parts[0].body, "**不在監視**\n人物を検知(1人)");
    EXPECT_EQ(parts[1].filename, "snapshot.jpg");
    EXPECT_FALSE(kw::test::decode_image(parts[1].body).empty());
    EXPECT_NE(app.log().find("人数変化を確定: 0人 -> 1人"), std::string::npos) << app.log();
    return parts;
}

int E2ESession::quit() {
    if (!desktop.choose_tray_item(7)) return -1;
    const auto status = app.wait_exit(std::chrono::seconds(15));
    return status ? *status : -1;
}

namespace {
std::string signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "";
    }
}
}  // namespace

::testing::AssertionResult E2ESession::end_and_check(int how, int status, std::chrono::milliseconds within) {
    const auto asked = std::chrono::steady_clock::now();
    if (how == END_BY_QUIT_ITEM) {
        if (!desktop.choose_tray_item(7)) return ::testing::AssertionFailure() << "no tray menu";
    } else if (how == END_BY_DISPLAY_LOSS) {
        desktop.end_display(SIGKILL);
    } else if (::kill(app.pid(), how) != 0) {
        return ::testing::AssertionFailure() << "kill failed";
    }
    const auto ended = app.wait_exit(within);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!ended) {
        return ::testing::AssertionFailure() << "still running " << within.count() << " ms after the end was asked for\n"
                                             << app.log();
    }
    if (*ended != status) {
        return ::testing::AssertionFailure() << "exit status " << *ended << ", expected " << status << "\n" << app.log();
    }
    if (took >= within) {
        return ::testing::AssertionFailure()
               << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    if (how == SIGKILL) return ::testing::AssertionSuccess();
    const std::string run = latest_run(app.log());
    std::vector<std::string> lines;
    if (how == END_BY_DISPLAY_LOSS) {
        lines.push_back("ディスプレイとの接続が失われたため、プログラムを終了します。");
    } else {
        if (how != END_BY_QUIT_ITEM) lines.push_back("終了要求(" + signal_name(how) + ")を受け取りました。");
        lines.push_back("アプリケーションを終了します。");
    }
    for (const auto& line : lines) {
        if (run.find(line) == std::string::npos) return ::testing::AssertionFailure() << "no line " << line << "\n" << run;
    }
    if (fs::exists(app.workdir() / "kestrelwatch.lock")) return ::testing::AssertionFailure() << "the lock is kept";
    return ::testing::AssertionSuccess();
}

std::string latest_run(const std::string& log) {
    const size_t at = log.rfind("--- ログ記録開始");
    return at == std::string::npos ? log : log.substr(at);
}

bool wait_for_log_after(const AppUnderTest& app, size_t from, const std::string& text,
                        std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string log = app.log();
        if (log.size() > from && log.find(text, from) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

::testing::AssertionResult start_recording(const VirtualDesktop& desktop, const AppUnderTest& app,
                                           std::chrono::milliseconds timeout) {
    if (!desktop.choose_tray_item(4)) return ::testing::AssertionFailure() << "no tray menu";
    const std::string prompt = desktop.wait_for_window("録画時間", timeout);
    if (prompt.empty()) return ::testing::AssertionFailure() << "no prompt\n" << app.log();
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("1");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", timeout);
    if (box.empty()) return ::testing::AssertionFailure() << "no start box\n" << app.log();
    desktop.key_to_window(box, "Return");
    if (!desktop.wait_window_gone("録画開始", std::chrono::seconds(10))) {
        return ::testing::AssertionFailure() << "start box stays";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kw::e2e

namespace kw::e2e {
int count_mark_pixels(const fs::path& screenshot, cv::Rect area) {
    const cv::Mat img = cv::imread(screenshot.string());
    if (img.empty()) return -1;
    area &= cv::Rect(0, 0, img.cols, img.rows);
    cv::Mat mask;
    cv::inRange(img(area), cv::Scalar(0, 200, 0), cv::Scalar(90, 255, 90), mask);
    return cv::countNonZero(mask);
}

std::pair<std::string, bool> snapshot_outcome(const VirtualDesktop& desktop, std::chrono::milliseconds timeout) {
    if (!desktop.choose_tray_item(5)) return {"", false};
    const std::string box = desktop.wait_for_window("送信(完了|エラー)", timeout);
    return {box, !box.empty() && !desktop.find_windows("送信エラー").empty()};
}

}  // namespace kw::e2e
