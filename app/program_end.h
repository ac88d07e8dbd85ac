#pragma once
// How the program ends, on each path:
//   - the quit item: the end steps (the next start has no mode, the channel
//     hears that watching stopped, and that notice with any report queued
//     before it gets up to QUIT_DELIVERY_WAIT_SEC to go out), the event loop
//     ends, end_process(0);
//   - SIGTERM, SIGINT, SIGHUP (app/end_signals.h) and, on Windows, the end of
//     the session: the quit item's way, keeping the mode for the next start;
//   - the display going away: the mode kept, the open clip given a bounded
//     time, and the process ended at once with status 1;
//   - exit() called by a library: the mode kept, the process ended with
//     status 1 before the static destructors run.
// While a recording runs, the open clip is given a bounded time to complete
// on every path that can wait. The process always ends through end_process:
// the log flushed, the instance lock released, no static destructor run.

class QApplication;
class QLockFile;
class QObject;

namespace kw {

// The longest the quit item waits for the reports lane to be sent, seconds: a
// notice to Discord takes well under a second, and with the walk through the
// menu the program is gone within 5 s of the user reaching for 終了.
inline constexpr double QUIT_DELIVERY_WAIT_SEC = 2.0;

// The one-program-per-folder lock, held from before the log is opened until
// end_process releases it.
void hold_instance_lock_until_end(QLockFile* lock);

// Qt's messages go to the log; Qt's word that the display connection broke
// ends the program here, before Qt's own exit(1) tears down what the threads
// still use.
void route_qt_messages();

// Once the main loop's root and tray exist: the quit item's end steps, and the
// ends from outside (signals; the session's end on Windows) routed to the quit
// item's way, keeping the mode. `context` owns the watchers.
void route_ends(QObject* context, QApplication& app);

// While the fatal box shows before the main loop: an end asked for from
// outside closes it, the event loop ending with `status`.
void route_ends_to_event_loop_exit(QObject* context, int status);

// From here on, an exit() from a library ends the program through its own
// steps, not through the static destructors. Call once the program runs.
void end_on_library_exit();

// Flushes the log, releases the instance lock and ends the process with
// `status`. Daemon threads may still run: nothing waits for them.
[[noreturn]] void end_process(int status);

}  // namespace kw
