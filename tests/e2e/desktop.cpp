/*
 * Starts child processes in their own process groups, builds a private X desktop out of them, and
 * runs a copied program on it. Process is the base: the desktop's helpers and the program under
 * test are each held by one, so destroying the owner ends them. A desktop has to exist before a
 * program starts, because the program's environment carries the display and bus address the
 * desktop obtained while starting up. Input and window queries go through short-lived xdotool
 * runs, and results are awaited by polling against a steady-clock deadline. The log and config are
 * found through the working directory, captured output through the home folder.
 */
#include "tests/e2e/desktop.h"

#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KW_BINARY_DIR
// With no path from the build, build_dir() is the directory the tests run from.
#define KW_BINARY_DIR "."
#endif

namespace kw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, which lets wait_for_log poll before the
// program has created its log.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Called in the forked child just before exec, so the test process keeps its own environment.
// Variables not named in the map are inherited.
void apply_env(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
        // This marker value removes a variable instead of setting it; environment() uses it for
        // QT_QPA_PLATFORM.
        if (v == "<unset>") {
            ::unsetenv(k.c_str());
        } else {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
}

}  // namespace

// Parent and child both call setpgid, so the group exists whichever of them runs first and
// terminate() can signal it at once. A failed exec shows up as exit status 127, not as an
// exception here.
Process::Process(const std::vector<std::string>& argv, const fs::path& cwd,
                 const std::map<std::string, std::string>& env_changes, const fs::path& output_file, int keep_fd) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // The chdir comes before the open and the exec, so a relative output_file or program path
        // is resolved against cwd.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        apply_env(env_changes);
        // Append mode keeps the output of an earlier run when the same file is used again.
        const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // Descriptors inherited from the test process are dropped, among them the originals of the
        // dup2 calls above. Only keep_fd survives, for a helper that reports back through a pipe.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep_fd) ::close(fd);
        }
        // execvp wants a null-terminated array of pointers; they point into argv, which outlives
        // the call.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

Process::~Process() { terminate(); }

// Looks at the child at least once, even with a zero timeout, then every 20 ms until the deadline.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto end = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        rusage usage{};
        const pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
        if (r == pid_) {
            // An exit code is passed on as it is; death by SIGKILL (9) gives 137, by SIGTERM (15)
            // gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Seconds and microseconds are joined: 1 s and 250000 µs become 1.25.
            cpu_ = std::make_pair(usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
                                  usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6);
            return status_;
        }
        if (r < 0) return std::nullopt;
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// The zero-timeout wait also reaps a child that has ended, so a false result means the status and
// CPU times are stored.
bool Process::running() { return !wait_exit(0ms).has_value(); }

// Asks the whole group to end with SIGTERM, then forces it, waiting up to 2 s after each signal. A
// child already reaped skips straight to the last group kill.
void Process::terminate() {
    // Makes a repeated call, such as the destructor's after an explicit one, do nothing. It also
    // keeps the negated pid from addressing anything but this group.
    if (pid_ <= 0) return;
    if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(2000ms)) {
            ::kill(-pid_, SIGKILL);
            wait_exit(2000ms);
        }
    }
    // Whatever the group left behind.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
}

// Blocks with no timeout until the output pipe reaches its end, so it suits only commands that
// finish by themselves.
std::string run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        int* exit_status) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        apply_env(env);
        ::dup2(pipe_fds[1], 1);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 2);
        ::dup2(null_fd, 0);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The output is drained before waitpid: a child that writes more than the pipe holds would
    // otherwise block and never exit.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Same encoding as Process::wait_exit; 127 also stands for a command that could not be
    // executed.
    if (exit_status) *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

namespace {

// Reads one line a child writes on the pipe `fd` (its read end, closed here);
// empty when none came within `timeout` or the child closed it first.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    char c;
    const auto end = Clock::now() + timeout;
    // Non-blocking reads let the loop return to its deadline check; poll below sleeps at most 100
    // ms at a time while no data is there.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (Clock::now() < end) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            line.push_back(c);
        } else if (n == 0) {
            break;
        } else {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    ::close(fd);
    return line;
}

}  // namespace

// The order matters: the X server and the bus must have reported their addresses before env() is
// complete, and openbox and trayer are started with it. If a step throws, the helpers already
// started are ended as their members are destroyed.
VirtualDesktop::VirtualDesktop(const fs::path& artifacts, bool with_tray) : artifacts_(artifacts) {
    fs::create_directories(artifacts_);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Xvfb picks the display number itself and writes it to the descriptor named by -displayfd, so
    // that same descriptor is passed as keep_fd.
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"},
        fs::path(), std::map<std::string, std::string>{}, artifacts_ / "xvfb.txt", fds[1]);
    ::close(fds[1]);
    // The parent's write end is closed by now, so if Xvfb dies early the read ends at once instead
    // of running out the 20 s.
    const std::string number = read_line(fds[0], 20s);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // A reported "99" becomes the display name ":99".
    display_ = ":" + number;
    // A session bus of this desktop's own: whatever runs here (the program,
    // the window manager, the tray host) never reaches the bus of the user
    // who runs the tests, nor another test's.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--print-address=" + std::to_string(fds[1])},
        fs::path(), std::map<std::string, std::string>{}, artifacts_ / "session-bus.txt", fds[1]);
    ::close(fds[1]);
    session_bus_ = read_line(fds[0], 20s);
    if (session_bus_.empty()) throw std::runtime_error("dbus-daemon did not start");
    const auto e = env();
    wm_ = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"}, fs::path(), e,
                                    artifacts_ / "openbox.txt");
    if (with_tray) start_tray();
}

bool VirtualDesktop::start_tray() {
    if (trayer_) return true;
    const auto e = env();
    trayer_ = std::make_unique<Process>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                                 "32", "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false",
                                 "--tint", "0x404040", "--expand", "false"},
        fs::path(), e, artifacts_ / "trayer.txt");
    // Ready once the tray host's window exists.
    const auto ready_by = Clock::now() + 15s;
    while (Clock::now() < ready_by) {
        // xdotool prints one id per match, so empty output means the window is not there yet.
        if (!run_command({"xdotool", "search", "--class", "trayer"}, e).empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Signals the server process alone, not its group. The wait stores its exit status, so the later
// teardown does not wait for it again.
void VirtualDesktop::end_display(int sig) {
    if (!xvfb_ || xvfb_->pid() <= 0) return;
    ::kill(xvfb_->pid(), sig);
    xvfb_->wait_exit(10s);
}

VirtualDesktop::~VirtualDesktop() {
    // The X clients go before the server they are connected to, the reverse of the order they were
    // started in.
    trayer_.reset();
    wm_.reset();
    bus_.reset();
    xvfb_.reset();
}

std::string VirtualDesktop::xdotool(const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, env(), status);
}

std::vector<std::string> VirtualDesktop::find_windows(const std::string& name) const {
    std::istringstream in(xdotool({"search", "--onlyvisible", "--name", name}));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// With several matches the last id xdotool lists is returned. Each round runs xdotool once, and a
// zero timeout returns "" without looking.
std::string VirtualDesktop::wait_for_window(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        auto found = find_windows(name);
        if (!found.empty()) return found.back();
        std::this_thread::sleep_for(100ms);
    }
    return "";
}

bool VirtualDesktop::wait_window_gone(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (find_windows(name).empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Measures the tray host's window, not the icon itself, so the result is the icon's centre while a
// single icon is docked.
std::optional<std::pair<int, int>> VirtualDesktop::tray_icon_centre(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--class", "trayer"}));
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            const std::string geo = xdotool({"getwindowgeometry", "--shell", id});
            // Each NAME=value line becomes an entry, so "WIDTH=32" is stored as 32. A name that is
            // absent reads as 0 below, so a window that vanished before the query fails the size
            // test and is passed over.
            std::map<std::string, int> v;
            std::istringstream lines(geo);
            for (std::string line; std::getline(lines, line);) {
                const auto eq = line.find('=');
                if (eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
            // trayer grows to the icons it holds: one icon makes it about 32 wide.
            if (v["WIDTH"] >= 16 && v["HEIGHT"] >= 16) {
                // A host at X=0, Y=0 measuring 32 by 32 gives (16, 16).
                return std::make_pair(v["X"] + v["WIDTH"] / 2, v["Y"] + v["HEIGHT"] / 2);
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

bool VirtualDesktop::open_tray_menu() const {
    const auto centre = tray_icon_centre(15s);
    if (!centre) return false;
    // The menu is the window the click maps. A window visible before the
    // click counts once it was seen gone after it: Qt maps a menu closed a
    // moment ago in the same window again.
    auto hidden = find_windows("");
    // The server takes the move and the click in order. (mousemove --sync
    // waits some 16 s when the pointer is already there.)
    xdotool({"mousemove", std::to_string(centre->first), std::to_string(centre->second)});
    // Button 3 is the right mouse button.
    xdotool({"click", "3"});
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        const auto visible = find_windows("");
        for (const auto& id : visible) {
            if (std::find(hidden.begin(), hidden.end(), id) == hidden.end()) {
                // Mapped; the menu takes the keyboard as it shows.
                std::this_thread::sleep_for(100ms);
                return true;
            }
        }
        // Drops ids that are no longer visible, so they count as new if they return. With A and M
        // listed before the click, a round that sees only A removes M; when M is mapped again it
        // is taken for the menu.
        std::erase_if(hidden, [&](const std::string& id) {
            return std::find(visible.begin(), visible.end(), id) == visible.end();
        });
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Sends `index` Down presses and then Return, so 1 needs a single press. True means the keys were
// sent, not that the entry took effect; callers wait for its window or log line.
bool VirtualDesktop::choose_tray_item(int index) const {
    if (!open_tray_menu()) return false;
    for (int i = 0; i < index; ++i) {
        key("Down");
        std::this_thread::sleep_for(80ms);
    }
    key("Return");
    std::this_thread::sleep_for(300ms);
    return true;
}

// Goes to whatever holds the keyboard, which is how choose_tray_item reaches the open menu. Use
// key_to_window when a certain window must receive the keys.
void VirtualDesktop::key(const std::string& keys) const { xdotool({"key", "--delay", "60", keys}); }

void VirtualDesktop::key_to_window(const std::string& window, const std::string& keys) const {
    // Activation is a request to the window manager, so openbox has to be running.
    xdotool({"windowactivate", "--sync", window});
    std::this_thread::sleep_for(200ms);
    xdotool({"key", "--delay", "60", keys});
}

// Types into the focused window, so the caller has to give the right field the focus first.
void VirtualDesktop::type_text(const std::string& text) const { xdotool({"type", "--delay", "80", text}); }

void VirtualDesktop::close_window(const std::string& window) const {
    // openbox closes the active window on Alt+F4 with WM_DELETE_WINDOW, as its
    // title bar button does.
    xdotool({"windowactivate", "--sync", window});
    std::this_thread::sleep_for(200ms);
    xdotool({"key", "alt+F4"});
}

// The path is returned without looking at the exit status of import.
fs::path VirtualDesktop::screenshot(const std::string& name) const {
    const fs::path file = artifacts_ / (name + ".png");
    run_command({"import", "-display", display_, "-window", "root", file.string()});
    return file;
}

fs::path build_dir() { return KW_BINARY_DIR; }

// Empties the folder on each call, so a second call within one test removes what the first
// collected. The name is suite and test joined by a dot.
fs::path artifacts_dir_for_current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
    const fs::path dir = build_dir() / "e2e-artifacts" / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

// Home and working directory start out the same; run_in later moves only the latter. Home is wiped
// first, but a separate app_dir is not, and copy_file throws if the program is already there.
AppUnderTest::AppUnderTest(const std::string& program, const fs::path& workdir, const fs::path& app_dir)
    : program_(program), home_(workdir), workdir_(workdir), app_dir_(app_dir.empty() ? workdir / "app" : app_dir) {
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::create_directories(home_);
    fs::create_directories(app_dir_);
    fs::copy_file(build_dir() / program_, app_dir_ / program_);
    fs::copy(build_dir() / "resources", resources(), fs::copy_options::recursive);
    const fs::path runtime = home_ / "xdg-runtime";
    fs::create_directories(runtime);
    // The XDG runtime folder has to be accessible to its owner only, mode 0700.
    fs::permissions(runtime, fs::perms::owner_all);
}

AppUnderTest::~AppUnderTest() { process_.reset(); }

// Writes into the current working directory, so call it after run_in.
void AppUnderTest::write_config(const std::string& json) const {
    std::ofstream out(workdir_ / "config.json", std::ios::binary | std::ios::trunc);
    out << json;
}

std::map<std::string, std::string> AppUnderTest::environment(const VirtualDesktop& desktop) const {
    auto env = desktop.env();
    // An inherited platform choice, such as offscreen, would keep Qt's windows off the virtual
    // display.
    env["QT_QPA_PLATFORM"] = "<unset>";
    env["LANG"] = "C.UTF-8";
    env["XDG_RUNTIME_DIR"] = (home_ / "xdg-runtime").string();
    // The desktop's own session bus (desktop.env()) unless a test gives one
    // of its own (SessionBus::env): never an autolaunched bus, which would
    // outlive the test.
    return env;
}

// The prefix words come first, so with a setpriv prefix that tool is what gets executed, and it
// receives the program's path as an argument.
std::vector<std::string> AppUnderTest::command() const {
    std::vector<std::string> argv = prefix_;
    argv.push_back((app_dir_ / program_).string());
    return argv;
}

void AppUnderTest::start(const VirtualDesktop& desktop, const std::map<std::string, std::string>& extra_env) {
    auto env = environment(desktop);
    // Applied last, so the caller's values win; "<unset>" works here too.
    for (const auto& [name, value] : extra_env) env[name] = value;
    // Output goes to the home folder even after run_in, so it stays complete when the working
    // directory is full or read-only.
    process_ = std::make_unique<Process>(command(), workdir_, env, home_ / "stdout.txt");
}

// The caller owns the returned process. It is not tracked here: wait_exit, running and pid still
// refer to the one from start, and start's extra_env is not applied.
std::unique_ptr<Process> AppUnderTest::start_another(const VirtualDesktop& desktop,
                                                     const std::string& output_name) const {
    return std::make_unique<Process>(command(), workdir_, environment(desktop), home_ / output_name);
}

// Also nullopt when the program was never started.
std::optional<int> AppUnderTest::wait_exit(std::chrono::milliseconds timeout) {
    return process_ ? process_->wait_exit(timeout) : std::nullopt;
}

bool AppUnderTest::running() { return process_ && process_->running(); }

int AppUnderTest::pid() const { return process_ ? process_->pid() : -1; }

std::optional<std::pair<double, double>> AppUnderTest::cpu_seconds() const {
    return process_ ? process_->cpu_seconds() : std::nullopt;
}

std::string AppUnderTest::log() const { return read_text(workdir_ / "app_log.txt"); }

std::string AppUnderTest::output() const { return read_text(home_ / "stdout.txt"); }

std::vector<std::string> AppUnderTest::log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(kw::test::without_log_time(line));
    return out;
}

// Searches the whole log on each round, so a line written before the call matches at once. To
// await a repeat of a line, count its occurrences instead.
bool AppUnderTest::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The URL is inserted as it stands, so it must hold no quote, backslash or other character that
// JSON needs escaped.
std::string config_with_webhook(const std::string& url) {
    return "{\n    \"discordWebhookUrl\": \"" + url + "\"\n}";
}

}  // namespace kw::e2e
