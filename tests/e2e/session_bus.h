#pragma once
// A desktop's session bus, private to one test: the bus itself, the panel's
// StatusNotifierWatcher (so that Qt exports the tray icon as a
// StatusNotifierItem) and, on request, a notification service mocked by
// python-dbusmock. The tray icon's tooltip and menu are then read and driven
// over D-Bus as a desktop does, without pixels.
#include "tests/e2e/desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::e2e {

// One entry of an item's menu as com.canonical.dbusmenu gives it.
// A dbus-daemon of the bus `type` ("session" or "system") on a config of its
// own in `dir` (anyone may own any name, nothing is started on demand); the
// daemon, and its address once it has printed it, else an empty address.
struct PrivateBus {
    std::unique_ptr<Process> daemon;
    std::string address;
};
PrivateBus start_private_bus(const fs::path& dir, const std::string& type);

struct BusMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    int toggle_state = -1;  // 1 checked, 0 unchecked, -1 not a toggle
};

class SessionBus {
public:
    // Starts a session bus with its files in `dir`.
    explicit SessionBus(const fs::path& dir);
    ~SessionBus();
    bool ready() const { return !bus_.address.empty(); }
    const std::string& address() const { return bus_.address; }
    // DBUS_SESSION_BUS_ADDRESS for a program that should use this bus.
    std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address}}; }

    // A StatusNotifierWatcher with a host registered, as a panel that shows
    // StatusNotifierItems runs it; true once it owns its name.
    bool start_tray_watcher();
    // python-dbusmock's notification_daemon template; true once it answers.
    bool start_notification_daemon();
    // The bus, the tray watcher and the notification daemon, as a desktop
    // session has them; what did not start, with its output, otherwise.
    ::testing::AssertionResult start_desktop();
    // The notices the mocked daemon was sent (its Notify calls, as logged).
    std::string notification_log() const;
    // The log's Notify calls, one line each.
    std::vector<std::string> notifications() const;
    // Waits until the daemon has been sent a notice.
    bool wait_for_notification(std::chrono::milliseconds timeout) const;

    // The first item registered with the watcher within `timeout`.
    std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout) const;
    // The item's ToolTip property: its title, a line end, its text; nullopt
    // when it cannot be read.
    std::optional<std::string> tooltip_title(const std::string& item) const;
    // Waits until the tooltip's title is `expected`; the last title read.
    std::string wait_for_tooltip(const std::string& item, const std::string& expected,
                                 std::chrono::milliseconds timeout) const;
    std::vector<BusMenuEntry> menu(const std::string& item) const;
    // Sends the menu entry labelled `label` a "clicked" event; false when no
    // such entry exists or the call failed.
    bool click(const std::string& item, const std::string& label) const;

private:
    std::string tool(const std::vector<std::string>& args, int* status = nullptr) const;
    fs::path dir_;
    PrivateBus bus_;
    std::unique_ptr<Process> watcher_;
    std::unique_ptr<Process> notifications_;
};

}  // namespace kw::e2e
