#pragma once
// Drives the real program as a person would: a virtual X display with a window
// manager and a tray host, the program started in a fresh working directory,
// the tray menu opened with the mouse and walked with the keyboard.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::e2e {

namespace fs = std::filesystem;

// A child process in its own process group, ended (with its children) on
// destruction.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& cwd,
            const std::map<std::string, std::string>& env_changes, const fs::path& output_file,
            int keep_fd = -1);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    int pid() const { return pid_; }
    // Exit status once the process ended within `timeout`; nullopt otherwise.
    // A process killed by a signal reports 128 + the signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void terminate();
    // CPU seconds (user, system) the process and its waited-for children used;
    // known once wait_exit has seen it end.
    std::optional<std::pair<double, double>> cpu_seconds() const { return cpu_; }

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::optional<std::pair<double, double>> cpu_;
};

// Runs a command to its end and returns its standard output (stderr dropped).
std::string run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                        int* exit_status = nullptr);

class VirtualDesktop {
public:
    // Starts Xvfb on a free display, a session bus, openbox and (with_tray)
    // trayer. `artifacts` receives the helpers' output and the screenshots.
    explicit VirtualDesktop(const fs::path& artifacts, bool with_tray = true);
    // Starts trayer, the X (XEmbed) tray host, if it does not run yet; true
    // once its window exists.
    bool start_tray();
    ~VirtualDesktop();
    const std::string& display() const { return display_; }
    // The environment of whatever runs on this desktop: its display and its
    // own session bus.
    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", session_bus_}};
    }

    std::string xdotool(const std::vector<std::string>& args, int* status = nullptr) const;
    // Window ids whose title matches `name` (a regular expression), visible only.
    std::vector<std::string> find_windows(const std::string& name) const;
    // Waits until a visible window matching `name` exists; its id, or "".
    std::string wait_for_window(const std::string& name, std::chrono::milliseconds timeout) const;
    bool wait_window_gone(const std::string& name, std::chrono::milliseconds timeout) const;
    // The tray icon's centre on screen, once a program has docked one.
    std::optional<std::pair<int, int>> tray_icon_centre(std::chrono::milliseconds timeout) const;
    // Right-clicks the tray icon; true when a menu window appeared.
    bool open_tray_menu() const;
    // Opens the tray menu and picks the `index`-th enabled entry from the top
    // (1 = the first mode item) with the arrow keys and Return.
    bool choose_tray_item(int index) const;
    void key(const std::string& keys) const;
    void key_to_window(const std::string& window, const std::string& keys) const;
    void type_text(const std::string& text) const;
    // Asks the window manager to close `window` (WM_DELETE_WINDOW), as the
    // title bar's close button does.
    void close_window(const std::string& window) const;
    // Ends the X server under whatever runs on it, as a crash (SIGKILL) or a
    // restart (SIGTERM) of the display does; waits until it is gone.
    void end_display(int sig);
    // Saves a screenshot of the whole screen to artifacts/`name`.png.
    fs::path screenshot(const std::string& name) const;
    const fs::path& artifacts() const { return artifacts_; }

private:
    fs::path artifacts_;
    std::string display_;
    std::string session_bus_;
    std::unique_ptr<Process> xvfb_;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> wm_;
    std::unique_ptr<Process> trayer_;
};

// One copy of a program with its resources in a fresh working directory.
class AppUnderTest {
public:
    // `program` is "kestrelwatch" or "kestrelwatch-filecam" from the build dir;
    // it is copied with its resources/ into `app_dir` (default: workdir/app).
    AppUnderTest(const std::string& program, const fs::path& workdir, const fs::path& app_dir = {});
    ~AppUnderTest();
    // Where the program runs: the folder given to the constructor unless
    // run_in chose another.
    const fs::path& workdir() const { return workdir_; }
    const fs::path& app_dir() const { return app_dir_; }
    fs::path resources() const { return app_dir_ / "resources"; }
    // The folder given to the constructor: the program's copy, its captured
    // output (stdout.txt) and its XDG runtime folder.
    const fs::path& home() const { return home_; }
    // Runs the program in `dir` instead (a separate file system, another
    // copy's working directory); call before start.
    void run_in(const fs::path& dir) { workdir_ = dir; }
    // Words put before the program's path on its command line (a change of
    // user, say); call before start.
    void set_command_prefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }
    // Standard output and error as the program wrote them.
    std::string output() const;
    void write_config(const std::string& json) const;
    // `env` adds to or overrides the environment the program gets.
    void start(const VirtualDesktop& desktop, const std::map<std::string, std::string>& env = {});
    // Starts one more run of the same copy in the same working directory.
    std::unique_ptr<Process> start_another(const VirtualDesktop& desktop, const std::string& output_name) const;
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    int pid() const;
    std::optional<std::pair<double, double>> cpu_seconds() const;
    // app_log.txt as written, each line's time included.
    std::string log() const;
    // Its lines without the time each begins with.
    std::vector<std::string> log_lines() const;
    // Waits until the log holds `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    std::map<std::string, std::string> environment(const VirtualDesktop& desktop) const;
    std::vector<std::string> command() const;
    std::string program_;
    fs::path home_;
    fs::path workdir_;
    fs::path app_dir_;
    std::vector<std::string> prefix_;
    std::unique_ptr<Process> process_;
};

// Where a test leaves its output (screenshots, logs): <build>/e2e-artifacts/<test>.
fs::path artifacts_dir_for_current_test();
fs::path build_dir();

// "http://127.0.0.1:PORT/path" webhook config with the defaults otherwise.
std::string config_with_webhook(const std::string& url);

}  // namespace kw::e2e
