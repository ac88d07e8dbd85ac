/*
 * Carries end signals into the Qt event loop as single bytes through a non-blocking pipe held in
 * g_pipe. Installing creates the pipe and hooks the signals; watching attaches a notifier to its
 * read end, so it has to come second. Without a pipe, watching does nothing.
 */
#include "app/end_signals.h"

#ifndef _WIN32
#include "core/log.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kw {

#ifdef _WIN32

void install_end_signal_handlers() {}
void watch_end_signals(QObject*, std::function<void(const char*)>) {}

#else

namespace {

int g_pipe[2] = {-1, -1};

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe calls here: one write of the signal's number.
extern "C" void on_end_signal(int sig) {
    // write() can overwrite errno while the interrupted code still needs its value.
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved_errno;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "?";
    }
}

}  // namespace

void install_end_signal_handlers() {
    if (g_pipe[0] >= 0) return;
    // Non-blocking, so a full pipe can't stall the handler, and the read loop below stops once the
    // pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        print(std::string("警告: 終了要求の受け口を作れませんでした: ") + std::strerror(errno));
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : END_SIGNALS) ::sigaction(sig, &action, nullptr);
}

void watch_end_signals(QObject* context, std::function<void(const char*)> on_signal) {
    if (g_pipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [on_signal = std::move(on_signal)] {
        // One wake-up may cover several signals: SIGINT then SIGTERM waiting in the pipe gives two
        // calls, in that order.
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) on_signal(signal_name(byte));
    });
}

#endif

}  // namespace kw
