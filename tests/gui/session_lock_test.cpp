// The session lock seen through the desktops' screensaver services: a private
// session bus (its own dbus-daemon) where a small service plays each desktop's
// screensaver, and no logind at all, against locked-or-not and the callbacks.
#include "gui/session_lock_source.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kw {
namespace {

// A child process with its standard input and output on pipes.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        // Close-on-exec: no other child keeps these pipes open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string read_line() {
        char buffer[512];
        if (!from_ || !fgets(buffer, sizeof buffer, from_)) return "";
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    // Sends a command and waits for its "ok".
    bool command(const std::string& line) {
        if (!to_) return false;
        std::fputs((line + "\n").c_str(), to_);
        std::fflush(to_);
        return read_line() == "ok";
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// A call to the mock and its answer: the signals it sent before have reached
// this process's queue by then (a sender's messages keep their order), and
// are delivered.
void sync_with(const std::string& name, const std::string& path) {
    const QString service = QString::fromStdString(name);
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(service, QString::fromStdString(path), service,
                                                                      QStringLiteral("GetActive")));
    QCoreApplication::processEvents();
}

// Lets the event loop run until `done()` holds, at most 5 s.
bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ScreenSaverLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
        const std::string address = bus_->read_line();
        ASSERT_FALSE(address.empty()) << "no private bus";
        // The session bus is the private one, and the system bus too: it has
        // no logind on it.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        static int argc = 1;
        static char name[] = "session_lock_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        mock_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", KW_SCREENSAVER_MOCK});
        ASSERT_EQ(mock_->read_line(), "ready");
    }
    void TearDown() override { mock_.reset(); }

    // A source made now, with its callbacks recorded.
    std::unique_ptr<SessionLockSource> make_source() {
        auto source = make_session_lock_source();
        changes.clear();
        source->set_on_change([this](bool locked) { changes.push_back(locked); });
        return source;
    }

    static Child* bus_;
    static QCoreApplication* app_;
    std::unique_ptr<Child> mock_;
    std::vector<bool> changes;
};
Child* ScreenSaverLockTest::bus_ = nullptr;
QCoreApplication* ScreenSaverLockTest::app_ = nullptr;

const std::vector<std::pair<std::string, std::string>> SERVICES = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver"},  // KDE's other path
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
    {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
};

// Each desktop's service alone, with no logind: its ActiveChanged locks and
// unlocks, and GetActive gives the state of one already active at the start.
TEST_F(ScreenSaverLockTest, EachServiceLocksWithoutLogind) {
    for (const auto& [name, path] : SERVICES) {
        SCOPED_TRACE(name + " at " + path);
        ASSERT_TRUE(mock_->command("own " + name));
        auto source = make_source();
        EXPECT_TRUE(source->available()) << source->unavailable_reason();
        EXPECT_FALSE(source->locked_now());
        ASSERT_TRUE(mock_->command("active " + name + " " + path + " 1"));
        EXPECT_TRUE(wait_until([&] { return source->locked_now(); }));
        ASSERT_TRUE(mock_->command("active " + name + " " + path + " 0"));
        EXPECT_TRUE(wait_until([&] { return !source->locked_now(); }));
        EXPECT_EQ(changes, (std::vector<bool>{true, false}));

        // Already active when the program starts.
        ASSERT_TRUE(mock_->command("active " + name + " " + path + " 1"));
        sync_with(name, path);
        auto later = make_source();
        EXPECT_TRUE(later->locked_now());
        ASSERT_TRUE(mock_->command("active " + name + " " + path + " 0"));
        ASSERT_TRUE(mock_->command("release " + name));
        EXPECT_TRUE(wait_until([&] { return !later->locked_now(); }));
    }
}

// Several at once: locked while any says so; one that leaves the bus while
// active no longer counts; a signal from a connection that does not own the
// name changes nothing.
TEST_F(ScreenSaverLockTest, LockedWhileAnySaysSo) {
    ASSERT_TRUE(mock_->command("own org.xfce.ScreenSaver"));
    ASSERT_TRUE(mock_->command("own org.gnome.ScreenSaver"));
    auto source = make_source();

    ASSERT_TRUE(mock_->command("stranger org.xfce.ScreenSaver /org/xfce/ScreenSaver 1"));
    ASSERT_TRUE(mock_->command("stranger org.mate.ScreenSaver /org/mate/ScreenSaver 1"));
    ASSERT_TRUE(mock_->command("active org.gnome.ScreenSaver /org/gnome/ScreenSaver 1"));
    ASSERT_TRUE(wait_until([&] { return source->locked_now(); }));
    EXPECT_EQ(changes, (std::vector<bool>{true})) << "the strangers' signals were ignored";

    ASSERT_TRUE(mock_->command("active org.xfce.ScreenSaver /org/xfce/ScreenSaver 1"));
    ASSERT_TRUE(mock_->command("active org.gnome.ScreenSaver /org/gnome/ScreenSaver 0"));
    sync_with("org.xfce.ScreenSaver", "/org/xfce/ScreenSaver");
    EXPECT_TRUE(source->locked_now()) << "Xfce's still says so";
    EXPECT_EQ(changes, (std::vector<bool>{true}));

    ASSERT_TRUE(mock_->command("release org.xfce.ScreenSaver"));
    EXPECT_TRUE(wait_until([&] { return !source->locked_now(); })) << "gone from the bus: no longer active";
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kw
