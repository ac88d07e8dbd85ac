/*
 * Starts a private D-Bus daemon and helper processes on it, then lets a test read and drive the
 * tray icon by running the sni_bus.py script once per query or click and parsing its text output.
 * The bus has to print its address before the watcher or the notification daemon can start, since
 * both find it through the environment. Each start is confirmed by polling with a real call,
 * because a running process may not be answering yet. Notices are read back from the notification
 * daemon's log file.
 */
#include "tests/e2e/session_bus.h"

#include <fstream>
#include <sstream>
#include <thread>

#ifndef KW_E2E_SOURCE_DIR
// Without a definition from the build, the helper script is looked up relative to the working
// directory.
#define KW_E2E_SOURCE_DIR "."
#endif

namespace kw::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Debian's python3, which has dbus-python and dbusmock (not whatever python3
// comes first on the PATH).
const char* const PYTHON = "/usr/bin/python3";

// A file that cannot be opened gives an empty string, so a log that does not exist yet reads as an
// empty one.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final line end adds no empty element, and empty text gives an empty vector; blank lines in
// between are kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

PrivateBus start_private_bus(const fs::path& dir, const std::string& type) {
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // config before the daemon is started on it.
    std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" << type << R"(</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    PrivateBus bus;
    // With --nofork the daemon stays the process started here, so this handle keeps hold of the
    // bus itself rather than of a parent that exits.
    bus.daemon = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        dir, std::map<std::string, std::string>{}, dir / "bus-address.txt");
    // Gives the daemon about 5 s (100 tries, 50 ms apart) to print its address; after that the
    // address stays empty, which is what ready() tests.
    for (int i = 0; i < 100 && bus.address.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(dir / "bus-address.txt");
        std::getline(in, bus.address);
    }
    return bus;
}

SessionBus::SessionBus(const fs::path& dir) : dir_(dir), bus_(start_private_bus(dir, "session")) {}

SessionBus::~SessionBus() {
    // The bus's clients are let go before the bus they are connected to.
    notifications_.reset();
    watcher_.reset();
    bus_.daemon.reset();
}

// Runs the script to its end on this bus and returns its output; callers that must tell failure
// from empty output pass `status`.
std::string SessionBus::tool(const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> argv{PYTHON, std::string(KW_E2E_SOURCE_DIR) + "/sni_bus.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, env(), status);
}

bool SessionBus::start_tray_watcher() {
    if (!ready()) return false;
    watcher_ = std::make_unique<Process>(std::vector<std::string>{PYTHON, std::string(KW_E2E_SOURCE_DIR) + "/sni_bus.py",
                                                                  "watcher"},
                                         dir_, env(), dir_ / "watcher.txt");
    const auto end = SteadyClock::now() + 15s;
    while (SteadyClock::now() < end) {
        // Starting from -1, a run that never sets the status counts as a failure.
        int status = -1;
        tool({"items"}, &status);
        if (status == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool SessionBus::start_notification_daemon() {
    if (!ready()) return false;
    notifications_ = std::make_unique<Process>(
        std::vector<std::string>{PYTHON, "-m", "dbusmock", "--session", "--template", "notification_daemon", "--logfile",
                                 (dir_ / "notifications.log").string()},
        dir_, env(), dir_ / "dbusmock.txt");
    const auto end = SteadyClock::now() + 15s;
    while (SteadyClock::now() < end) {
        int status = -1;
        // This query raises no notice, so probing adds nothing to what notifications() returns.
        run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                     "/org/freedesktop/Notifications", "org.freedesktop.Notifications.GetServerInformation"},
                    env(), &status);
        if (status == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

::testing::AssertionResult SessionBus::start_desktop() {
    // Goes in order of dependence and stops at the first failure, so the message carries the
    // output of the helper that did not start.
    if (!ready()) return ::testing::AssertionFailure() << "no session bus";
    if (!start_tray_watcher()) return ::testing::AssertionFailure() << "tray watcher: " << read_text(dir_ / "watcher.txt");
    if (!start_notification_daemon()) {
        return ::testing::AssertionFailure() << "notification daemon: " << read_text(dir_ / "dbusmock.txt");
    }
    return ::testing::AssertionSuccess();
}

std::string SessionBus::notification_log() const { return read_text(dir_ / "notifications.log"); }

std::vector<std::string> SessionBus::notifications() const {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(notification_log())) {
        // The spaces around the name keep out log lines of other calls, such as the
        // GetServerInformation probe at startup.
        if (line.find(" Notify ") != std::string::npos) out.push_back(line);
    }
    return out;
}

bool SessionBus::wait_for_notification(std::chrono::milliseconds timeout) const {
    const auto end = SteadyClock::now() + timeout;
    // The log is looked at before the clock, so a notice that came earlier returns true at once,
    // even with a zero timeout.
    while (notifications().empty()) {
        if (SteadyClock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::optional<std::string> SessionBus::wait_for_item(std::chrono::milliseconds timeout) const {
    const auto end = SteadyClock::now() + timeout;
    while (SteadyClock::now() < end) {
        const auto items = split_lines(tool({"items"}));
        // No output or an empty first line means nothing is registered yet, and the loop tries
        // again.
        if (!items.empty() && !items.front().empty()) return items.front();
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

std::optional<std::string> SessionBus::tooltip_title(const std::string& item) const {
    int status = -1;
    std::string out = tool({"tooltip", item}, &status);
    if (status != 0) return std::nullopt;
    // Title and text, each on its lines; the title is what Qt sets.
    const std::string::size_type last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    return last == std::string::npos ? out : out.substr(0, last);
}

std::string SessionBus::wait_for_tooltip(const std::string& item, const std::string& expected,
                                         std::chrono::milliseconds timeout) const {
    const auto end = SteadyClock::now() + timeout;
    std::string last;
    while (SteadyClock::now() < end) {
        // An unreadable tooltip counts as an empty title and is tried again until the timeout.
        last = tooltip_title(item).value_or("");
        if (last == expected) return last;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

std::vector<BusMenuEntry> SessionBus::menu(const std::string& item) const {
    std::vector<BusMenuEntry> out;
    for (const std::string& line : split_lines(tool({"menu", item}))) {
        std::istringstream fields(line);
        BusMenuEntry e;
        std::string id, enabled, toggle;
        // A line holds id, label, enabled and toggle state, separated by tabs: "5\tQuit\t1\t-1"
        // becomes id 5, enabled, not a toggle. A line with fewer fields is skipped, while an empty
        // label still parses.
        if (!std::getline(fields, id, '\t') || !std::getline(fields, e.label, '\t') ||
            !std::getline(fields, enabled, '\t') || !std::getline(fields, toggle)) {
            continue;
        }
        e.id = std::stoi(id);
        e.enabled = enabled == "1";
        e.toggle_state = std::stoi(toggle);
        out.push_back(e);
    }
    return out;
}

bool SessionBus::click(const std::string& item, const std::string& label) const {
    // The menu is read afresh for every click, so the id sent is the one the label has now; the
    // label must match exactly, and the first match decides the result.
    for (const BusMenuEntry& e : menu(item)) {
        if (e.label != label) continue;
        int status = -1;
        tool({"click", item, std::to_string(e.id)}, &status);
        return status == 0;
    }
    return false;
}

}  // namespace kw::e2e
