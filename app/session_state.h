#pragma once
// The mode in force, kept between runs: kestrelwatch.state beside config.json
// says which mode was on and when the program last showed a sign of life, so
// that after an end the user did not choose (the display going away, a signal,
// a crash, a power cut) the next start resumes it. The quit item clears it.

#include "core/runtime_state.h"

#include <string>

namespace kw {

inline constexpr const char* STATE_FILE = "kestrelwatch.state";

// While a mode is on, the sign of life is written this often (milliseconds).
inline constexpr int STATE_HEARTBEAT_MS = 60000;

struct SavedSession {
    Mode mode = Mode::None;
    // Wall-clock seconds of the last sign of life; 0 when unknown.
    double last_alive = 0.0;
    // Who wanted the mode: the screen lock (it comes back only while locked)
    // and the schedule (only inside its hours); neither: the user's. A file
    // that names no one (an older one) holds the user's mode.
    bool by_lock = false;
    bool by_schedule = false;
};

// What the state file at `path` holds. A missing, unreadable or malformed file
// (or an unknown mode) reads as no mode; a malformed file is reported in a line.
SavedSession read_session_state(const std::string& path = STATE_FILE);

// Writes the file whole (temporary file, sync, rename). A failure is printed
// and goes no further.
void write_session_state(Mode mode, double last_alive, bool by_lock = false, bool by_schedule = false,
                         const std::string& path = STATE_FILE);
// The mode in force and who wants it (the run-time state), with the clock's
// time as the sign of life; nothing when no mode is on.
void write_current_session_state();

// Removes the file: the next start has no mode. A failure is printed.
void clear_session_state(const std::string& path = STATE_FILE);

// The file's text for `mode` and `last_alive` (a small JSON object; with a
// mode, "sources" names who wants it: ["user"], or "lock" and "schedule").
std::string session_state_text(Mode mode, double last_alive, bool by_lock = false, bool by_schedule = false);

// The report title of a mode: "不在監視" or "人数変化監視" ("" for none).
std::string mode_title(Mode mode);

// "前回の予期しない終了のあと、{mode}を再開しました(停止していた時間: {from}〜{to})。"
// with {from} and {to} as local "YYYY-MM-DD HH:MM:SS" (through the installed
// clock); an unknown `from` (0) reads "不明".
std::string resume_message(Mode mode, double from, double to);

// The channel's two notices about the watch itself, through the outbox's
// report lane (posted at once when there is no outbox); nobody waits for the
// post, and a webhook that is not set makes it do nothing.
// "**監視再開**\n{message}", after a resume at start.
void post_monitoring_resumed(const std::string& message);
// "**監視停止**\n{message}", when the room stops being watched.
void post_monitoring_stopped(const std::string& message = "監視を停止しました。");
// "**監視開始**\n{message}", when something other than the menu starts it.
void post_monitoring_started(const std::string& message);

}  // namespace kw
