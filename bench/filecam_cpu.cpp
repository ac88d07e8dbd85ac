// CPU share of one core that kestrelwatch-filecam uses over a window of 60 s
// with a 30 fps Motion-JPEG camera video, at 1920x1080, 1280x720 and 640x480,
// in these situations: an empty still room in absence mode (cascade counter), a
// person in view in absence mode (DNN counter; YuNet counter; people model;
// cascade counter),
// a recording with no mode, and
// the same recording with clips written by cv::VideoWriter (the writer of a
// build without FFmpeg's libraries, KESTRELWATCH_CLIP_WRITER=opencv). Each
// row runs twice on the same video: "every frame" with
// KESTRELWATCH_DECODE_EVERY_FRAME=1 (the camera decodes each frame it hands
// out, as reading every frame of an MJPEG webcam does), and "used frames" as
// the program runs normally (only the frames the loop uses are decoded).
//
// The camera videos are written at run time from the shared test videos
// (15 fps, each frame shown twice at 30 fps, looped and scaled).
//
// The program's threads are put back to normal priority for the window (see
// normal_priority). A recording row also gives the frames a second that the
// first clip took: below 30, the program did not keep up (a busy machine) and
// the share is that of fewer frames.
//
// When the DNN row of a camera size ran with the YuNet or the People row, a
// last line gives their shares as a part of the DNN's.
//
// Usage: filecam_cpu [seconds [640|1280|1920 [empty|person|person-yunet|person-people|person-haar|recording|recording-cv [used]]]]
// (needs Xvfb, openbox, trayer, xdotool). A second argument runs only the rows
// of that camera width (0: all), a third only those situations (a comma-separated
// list; "" or "all": every one), a fourth "used" only the "used frames" column.
#include "bench/program_bench.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_test_server.h"



#include <sys/resource.h>

#include <opencv2/videoio.hpp>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kw::e2e::AppUnderTest;
using kw::e2e::VirtualDesktop;

enum class Action { Absence, Record };

struct Scenario {
    const char* key;  // chooses the row on the command line
    const char* name;
    const char* video;
    int first_frame, last_frame;  // of the source, at its 15 fps
    const char* model;
    Action action;
    const char* writer = nullptr;  // KESTRELWATCH_CLIP_WRITER, when set
};

const Scenario SCENARIOS[] = {
    {"empty", "empty room, absence, Haar", "static_empty.avi", 0, 300, "Haar", Action::Absence},
    {"person", "person, absence, DNN", "arrive_leave.avi", 150, 410, "DNN", Action::Absence},
    {"person-yunet", "person, absence, YuNet", "arrive_leave.avi", 150, 410, "YuNet", Action::Absence},
    {"person-people", "person, absence, People", "arrive_leave.avi", 150, 410, "People", Action::Absence},
    {"person-haar", "person, absence, Haar", "arrive_leave.avi", 150, 410, "Haar", Action::Absence},
    {"recording", "recording, no mode", "arrive_leave.avi", 0, 600, "Haar", Action::Record},
    {"recording-cv", "recording, cv::VideoWriter", "arrive_leave.avi", 0, 600, "Haar", Action::Record, "opencv"},
};

bool start_three_minute_recording(const VirtualDesktop& desktop, const AppUnderTest& app) {
    if (!desktop.choose_tray_item(4)) return false;
    const std::string prompt = desktop.wait_for_window("録画時間", 15s);
    if (prompt.empty()) return false;
    desktop.key_to_window(prompt, "ctrl+a");
    desktop.type_text("3");
    desktop.key("Return");
    const std::string box = desktop.wait_for_window("録画開始", 15s);
    if (box.empty()) return false;
    desktop.key_to_window(box, "Return");
    return app.wait_for_log("録画クリップ #1 を開始", 20s);
}

// Puts every thread of process `pid` at normal priority: the program lowers
// its monitoring work, which on a shared machine lets other work starve it
// (it then takes fewer frames and seems to cost less).
void normal_priority(int pid) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())), 0);
    }
}

// Frames in the first clip the server received (30 s of wall time), or -1.
int first_clip_frames(const kw::test::HttpTestServer& server, const fs::path& dir) {
    for (const auto& r : server.requests()) {
        if (r.content_type().rfind("multipart/form-data", 0) != 0) continue;
        const auto parts = r.parts();
        if (parts.size() != 2 || parts[0].body.find("#1") == std::string::npos) continue;
        const fs::path copy = dir / ("clip1" + fs::path(parts[1].filename).extension().string());
        std::ofstream(copy, std::ios::binary) << parts[1].body;
        cv::VideoCapture in(copy.string());
        int n = 0;
        for (cv::Mat f; in.grab();) ++n;
        return n;
    }
    return -1;
}

struct Figures {
    double share = -1;  // CPU share of one core, percent; negative when the run failed
    double fps = 0;     // recording: frames the first clip took a second
};

Figures measure(const fs::path& dir, const Scenario& sc, const fs::path& camera, double seconds, bool every_frame) {
    fs::remove_all(dir);
    kw::test::HttpTestServer server;
    VirtualDesktop desktop(dir / "desktop");
    AppUnderTest app("kestrelwatch-filecam", dir / "work");
    fs::create_hard_link(camera, app.workdir() / "camera_0.avi");
    app.write_config("{\n    \"discordWebhookUrl\": \"" + server.url("/api/webhooks/1/bench") +
                     "\",\n    \"detectionModel\": \"" + sc.model + "\"\n}");
    std::map<std::string, std::string> env;
    if (every_frame) env["KESTRELWATCH_DECODE_EVERY_FRAME"] = "1";
    if (sc.writer) env["KESTRELWATCH_CLIP_WRITER"] = sc.writer;
    app.start(desktop, env);
    Figures f;
    if (!desktop.tray_icon_centre(20s)) return f;
    if (sc.action == Action::Absence) {
        if (!desktop.choose_tray_item(1) || !app.wait_for_log("監視カメラを起動しました。", 20s)) return f;
    } else if (!start_three_minute_recording(desktop, app)) {
        return f;
    }
    std::this_thread::sleep_for(3s);  // past the camera's and the models' start
    normal_priority(app.pid());
    const double before = kw::bench::process_cpu_seconds(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double after = kw::bench::process_cpu_seconds(app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (app.log().find("カメラからフレームを取得できませんでした。") != std::string::npos) return f;
    desktop.choose_tray_item(7);
    app.wait_exit(20s);
    if (before < 0 || after < 0) return f;
    f.share = 100.0 * (after - before) / wall;
    if (sc.action == Action::Record) f.fps = first_clip_frames(server, dir) / 30.0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int only_width = argc > 2 ? std::atoi(argv[2]) : 0;
    std::string only_situation = argc > 3 ? argv[3] : "";
    if (only_situation == "all") only_situation.clear();
    const bool used_only = argc > 4 && std::string(argv[4]) == "used";
    const fs::path root = kw::e2e::build_dir() / "bench-filecam";
    std::printf("%-9s %-28s %12s %12s\n", "camera", "situation", "every frame", "used frames");
    std::fflush(stdout);
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(1280, 720), cv::Size(640, 480)}) {
        if (only_width != 0 && size.width != only_width) continue;
        const std::string res = std::to_string(size.width) + "x" + std::to_string(size.height);
        double dnn_share = -1, yunet_share = -1, people_share = -1;
        for (const Scenario& sc : SCENARIOS) {
            if (!only_situation.empty() && ("," + only_situation + ",").find("," + std::string(sc.key) + ",") ==
                                               std::string::npos) {
                continue;
            }
            const fs::path dir = root / res;
            fs::create_directories(dir);
            const fs::path camera = dir / "camera.avi";
            // Start-up, the 3 s settling and the window, with room to spare.
            if (!kw::bench::write_camera_video(kw::e2e::shared_video(sc.video), camera, size, seconds + 45,
                                               sc.first_frame, sc.last_frame)) {
                std::printf("%s %s: could not write the camera video\n", res.c_str(), sc.name);
                return 1;
            }
            const Figures every = used_only ? Figures{0, 0} : measure(dir / "every", sc, camera, seconds, true);
            const Figures used = measure(dir / "used", sc, camera, seconds, false);
            fs::remove(camera);
            if (every.share < 0 || used.share < 0) {
                std::printf("%s %s: run failed (see %s)\n", res.c_str(), sc.name, dir.c_str());
                return 1;
            }
            char every_text[32] = "-";
            if (!used_only) std::snprintf(every_text, sizeof every_text, "%.1f%%", every.share);
            char fps_text[32] = "";
            if (sc.action == Action::Record) std::snprintf(fps_text, sizeof fps_text, "  (%.1f fps)", used.fps);
            std::printf("%-9s %-28s %12s %11.1f%%%s\n", res.c_str(), sc.name, every_text, used.share, fps_text);
            std::fflush(stdout);
            if (std::string(sc.key) == "person") dnn_share = used.share;
            if (std::string(sc.key) == "person-yunet") yunet_share = used.share;
            if (std::string(sc.key) == "person-people") people_share = used.share;
        }
        for (const auto& [name, share] : {std::pair{"YuNet", yunet_share}, std::pair{"People", people_share}}) {
            if (dnn_share <= 0 || share < 0) continue;
            std::printf("%-9s %s's share is %.0f %% of the DNN's (used frames)\n", res.c_str(), name,
                        100.0 * share / dnn_share);
            std::fflush(stdout);
        }
    }
    return 0;
}
