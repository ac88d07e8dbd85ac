#pragma once
// Ends asked for from outside the program: SIGTERM, SIGINT and SIGHUP (a
// logout, `kill`, a service manager) reach the event loop through a self-pipe,
// so that nothing but a one-byte write runs inside the signal handler.

#include <functional>

class QObject;

namespace kw {

// Opens the pipe and installs the handlers. Call once, early: a signal that
// comes before the event loop runs waits in the pipe. Does nothing on Windows.
void install_end_signal_handlers();

// From the event loop of `context`'s thread, calls `on_signal` with the
// signal's name ("SIGTERM", "SIGINT", "SIGHUP") for each signal received.
// `context` owns the watcher. Does nothing on Windows.
void watch_end_signals(QObject* context, std::function<void(const char* name)> on_signal);

}  // namespace kw
