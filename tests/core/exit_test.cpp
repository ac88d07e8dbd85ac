// exit() called while detached threads still use the program's shared
// objects: Qt's display plugin does this when the display goes away. The
// process must end; a static destructor that meets a running thread must not
// hold it up (destroying a condition variable a thread waits on blocks for
// ever) or crash it.
#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/runtime_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kw {
namespace {

// Runs `child` in a forked process, which then calls exit(7). The child's
// exit status, or nullopt when it had not ended after `limit` (it is then
// killed).
std::optional<int> exit_status_of_child(const std::function<void()>& child, std::chrono::seconds limit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        child();
        std::exit(7);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// Starts a detached thread running `body` and returns once it has begun.
void start_detached(std::function<void(std::atomic<bool>& started)> body) {
    auto* started = new std::atomic<bool>(false);  // the thread outlives this frame
    std::thread([body = std::move(body), started] { body(*started); }).detach();
    while (!started->load()) std::this_thread::yield();
}

struct ExitCase {
    const char* what;
    std::function<void()> in_child;
};

TEST(ExitWithRunningThreads, TheProcessEndsWhateverTheDetachedThreadsAreDoing) {
    const std::vector<ExitCase> cases = {
        {"a thread waits on the clock's condition variable",
         [] {
             start_detached([](std::atomic<bool>& started) {
                 SystemClock real;
                 // The first test runs under the wait's lock: once it has run
                 // and a wake has gone through, the thread is blocked.
                 real.wait_until([&] {
                     started = true;
                     return false;
                 });
             });
             wake_waiting_threads();
         }},
        {"a thread prints through the tee without a pause",
         [] {
             install_logger_for_tests(new Logger("/dev/null", nullptr));
             start_detached([](std::atomic<bool>& started) {
                 for (;;) {
                     print("行");
                     started = true;
                 }
             });
         }},
        {"a thread reads the run-time state and a text setting without a pause",
         [] {
             start_detached([](std::atomic<bool>& started) {
                 for (;;) {
                     state().command_queue.put("x");
                     (void)state().command_queue.try_take();
                     (void)DISCORD_WEBHOOK_URL.get();
                     (void)clock().now();
                     started = true;
                 }
             });
         }},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<int> status = exit_status_of_child(c.in_child, std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << "the process hung in exit()";
        EXPECT_EQ(*status, 7);
    }
}

}  // namespace
}  // namespace kw
