#include "tests/e2e/desktop.h"

#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KW_BINARY_DIR
#define KW_BINARY_DIR "."
#endif

namespace kw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void apply_env(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
        if (v == "<unset>") {
            ::unsetenv(k.c_str());
        } else {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const fs::path& cwd,
                 const std::map<std::string, std::string>& env_changes, const fs::path& output_file, int keep_fd) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        apply_env(env_changes);
        const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep_fd) ::close(fd);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

Process::~Process() { terminate(); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto end = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        rusage usage{};
        const pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            cpu_ = std::make_pair(usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
                                  usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6);
            return status_;
        }
        if (r < 0) return std::nullopt;
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool Process::running() { return !wait_exit(0ms).has_value(); }

void Process::terminate() {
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
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (exit_status) *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

VirtualDesktop::VirtualDesktop(const fs::path& artifacts, bool with_tray) : artifacts_(artifacts) {
    fs::create_directories(artifacts_);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"},
        fs::path(), std::map<std::string, std::string>{}, artifacts_ / "xvfb.txt", fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    const auto end = Clock::now() + 20s;
    int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    while (Clock::now() < end) {
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            number.push_back(c);
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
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
        if (!run_command({"xdotool", "search", "--class", "trayer"}, e).empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void VirtualDesktop::end_display(int sig) {
    if (!xvfb_ || xvfb_->pid() <= 0) return;
    ::kill(xvfb_->pid(), sig);
    xvfb_->wait_exit(10s);
}

VirtualDesktop::~VirtualDesktop() {
    trayer_.reset();
    wm_.reset();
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

std::optional<std::pair<int, int>> VirtualDesktop::tray_icon_centre(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--class", "trayer"}));
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            const std::string geo = xdotool({"getwindowgeometry", "--shell", id});
            std::map<std::string, int> v;
            std::istringstream lines(geo);
            for (std::string line; std::getline(lines, line);) {
                const auto eq = line.find('=');
                if (eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
            // trayer grows to the icons it holds: one icon makes it about 32 wide.
            if (v["WIDTH"] >= 16 && v["HEIGHT"] >= 16) {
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
    xdotool({"mousemove", std::to_string(centre->first), std::to_string(centre->second)});
    std::this_thread::sleep_for(200ms);
    xdotool({"click", "3"});
    std::this_thread::sleep_for(900ms);
    return true;
}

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

void VirtualDesktop::key(const std::string& keys) const { xdotool({"key", "--delay", "60", keys}); }

void VirtualDesktop::key_to_window(const std::string& window, const std::string& keys) const {
    xdotool({"windowactivate", "--sync", window});
    std::this_thread::sleep_for(200ms);
    xdotool({"key", "--delay", "60", keys});
}

void VirtualDesktop::type_text(const std::string& text) const { xdotool({"type", "--delay", "80", text}); }

void VirtualDesktop::close_window(const std::string& window) const {
    // openbox closes the active window on Alt+F4 with WM_DELETE_WINDOW, as its
    // title bar button does.
    xdotool({"windowactivate", "--sync", window});
    std::this_thread::sleep_for(200ms);
    xdotool({"key", "alt+F4"});
}

fs::path VirtualDesktop::screenshot(const std::string& name) const {
    const fs::path file = artifacts_ / (name + ".png");
    run_command({"import", "-display", display_, "-window", "root", file.string()});
    return file;
}

fs::path build_dir() { return KW_BINARY_DIR; }

fs::path artifacts_dir_for_current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
    const fs::path dir = build_dir() / "e2e-artifacts" / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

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
    fs::permissions(runtime, fs::perms::owner_all);
}

AppUnderTest::~AppUnderTest() { process_.reset(); }

void AppUnderTest::write_config(const std::string& json) const {
    std::ofstream out(workdir_ / "config.json", std::ios::binary | std::ios::trunc);
    out << json;
}

std::map<std::string, std::string> AppUnderTest::environment(const VirtualDesktop& desktop) const {
    auto env = desktop.env();
    env["QT_QPA_PLATFORM"] = "<unset>";
    env["LANG"] = "C.UTF-8";
    env["XDG_RUNTIME_DIR"] = (home_ / "xdg-runtime").string();
    // No session bus unless a test gives one (SessionBus::env): without the
    // address, D-Bus would autolaunch a session bus for the display, which
    // outlives the test.
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return env;
}

std::vector<std::string> AppUnderTest::command() const {
    std::vector<std::string> argv = prefix_;
    argv.push_back((app_dir_ / program_).string());
    return argv;
}

void AppUnderTest::start(const VirtualDesktop& desktop, const std::map<std::string, std::string>& extra_env) {
    auto env = environment(desktop);
    for (const auto& [name, value] : extra_env) env[name] = value;
    process_ = std::make_unique<Process>(command(), workdir_, env, home_ / "stdout.txt");
}

std::unique_ptr<Process> AppUnderTest::start_another(const VirtualDesktop& desktop,
                                                     const std::string& output_name) const {
    return std::make_unique<Process>(command(), workdir_, environment(desktop), home_ / output_name);
}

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

bool AppUnderTest::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string config_with_webhook(const std::string& url) {
    return "{\n    \"discordWebhookUrl\": \"" + url + "\"\n}";
}

}  // namespace kw::e2e
