#pragma once
// The log tee: every line the program prints, from any thread, reaches
// app_log.txt and, when the process has one, the terminal.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kw {

inline constexpr const char* LOG_FILE = "app_log.txt";
// The log is kept under this size: past it, the file becomes the one old log
// (app_log.txt -> app_log.1.txt, replacing the one before) and a fresh one
// begins with the start banner.
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = std::uintmax_t{10} << 20;  // 10 MiB

class Logger {
public:
    // Opens `file` for appending, as text (CR LF line ends on Windows, where it
    // is opened by its wide name, so any folder works). `terminal` is the
    // stream that was standard output before the tee took over, or nullptr
    // when the process has none.
    Logger(const std::filesystem::path& file, std::FILE* terminal, std::uintmax_t rotate_at = LOG_ROTATE_BYTES);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes `message` whole to the terminal (when present) and the log, then
    // flushes the log. Calls from several threads never interleave.
    void write(std::string_view message);
    // Closes the log; later writes go nowhere. For tests, whose captures end
    // while a detached thread may still print.
    void close();
    // Flushes the terminal; the log is already flushed by every write.
    void flush();
    bool log_open() const { return log_ != nullptr; }

private:
    void rotate_if_full();  // mutex_ held

    std::mutex mutex_;
    std::FILE* terminal_;
    std::filesystem::path file_;
    std::uintmax_t limit_;      // the size it is kept under
    std::uintmax_t rotate_at_;  // the size at which it next moves aside
    std::uintmax_t size_ = 0;   // what the log holds, as far as this tee knows
    std::FILE* log_;
};

// The old log's name beside `file`: "app_log.txt" -> "app_log.1.txt".
std::filesystem::path old_log_path(const std::filesystem::path& file);

// Makes the process-wide Logger on LOG_FILE and routes std::cout and std::cerr
// through it (Qt's messages are routed by the application shell). Safe to call once; later calls do nothing.
void setup_logging();

// The installed tee, or nullptr before setup_logging (then print() writes to
// the real standard output).
Logger* installed_logger();

// Prints one line (text plus a line end) as one write: lines from different
// threads never split each other. Every line printed, whatever its way into
// the tee (print, std::cout and std::cerr, Qt's and the libraries' messages),
// begins with its local time, "HH:MM:SS "; so does each line of a text that
// holds line breaks.
void print(std::string_view line);
// The same for error reports; they reach the same tee.
void print_error(std::string_view line);
// Prints `line` as it stands, without the time: for the start banner, which
// carries its own date and time.
void print_unstamped(std::string_view line);

// `text` with `stamp` put before each line that begins in it. `at_line_start`
// says whether the text continues a line (false) or begins one (true), and is
// left saying the same for whatever follows the text.
std::string stamp_lines(std::string_view text, std::string_view stamp, bool& at_line_start);

// "HH:MM:SS " of the local wall time `epoch_seconds`.
std::string log_time_stamp(double epoch_seconds);

// The start banner's time: "YYYY-MM-DD HH:MM:SS.ffffff", or without the
// fraction when the microseconds are exactly zero. `epoch_seconds` is wall time.
std::string format_banner_time(long long epoch_seconds, int microseconds);
std::string banner_line(long long epoch_seconds, int microseconds);

// A library's failure text as one log line: line breaks become spaces and
// trailing blanks go (OpenCV's texts end in a line break).
std::string single_line(std::string text);

// What a failure that escapes a callback run by the event loop is reported as.
inline constexpr const char* CALLBACK_FAILURE = "コールバック内でエラーが発生しました";

// Runs `f`; an exception it throws is reported on standard error as
// "{where}: {what}" and goes no further. For callbacks and thread bodies,
// which nothing may escape.
void report_failures(const char* where, const std::function<void()>& f);

// Test hook: routes print() into `logger` (nullptr restores the default).
void install_logger_for_tests(Logger* logger);

}  // namespace kw
