#include "core/log.h"

#include "core/platform.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <streambuf>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kw {
namespace {

// Read by every thread that prints; tests swap it while threads may print.
std::atomic<Logger*> g_logger{nullptr};

// Whole lines to the tee, or to the real standard output before there is one.
void emit_unstamped(std::string_view text) {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
        logger->write(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

// The same with each line's time. What one thread writes continues its own
// line: a piece flushed without a line end gets the rest without a stamp.
void emit(std::string_view text) {
    thread_local bool at_line_start = true;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    emit_unstamped(stamp_lines(text, log_time_stamp(now), at_line_start));
}

// A streambuf that gathers what one thread writes until a line end and then
// hands the whole line to the logger, so `std::cout << a << b << '\n'` from two
// threads can never mix.
class LineStreamBuf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override {
        if (ch == traits_type::eof()) return traits_type::not_eof(ch);
        buffer().push_back(static_cast<char>(ch));
        if (ch == '\n') send_complete_lines();
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::string& buf = buffer();
        buf.append(s, static_cast<size_t>(n));
        if (std::string_view(s, static_cast<size_t>(n)).find('\n') != std::string_view::npos) send_complete_lines();
        return n;
    }
    int sync() override {
        send_all();
        return 0;
    }

private:
    static std::string& buffer() {
        thread_local std::string buf;
        return buf;
    }
    static void send_complete_lines() {
        std::string& buf = buffer();
        const auto last = buf.rfind('\n');
        if (last == std::string::npos) return;
        emit(std::string_view(buf).substr(0, last + 1));
        buf.erase(0, last + 1);
    }
    static void send_all() {
        std::string& buf = buffer();
        if (buf.empty()) return;
        emit(buf);
        buf.clear();
    }
};

bool has_terminal() {
#ifdef _WIN32
    // A windowed program's stdout has no descriptor (-2) or no handle.
    const int fd = _fileno(stdout);
    if (fd < 0) return false;
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && handle != -2;
#else
    return ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
#endif
}

// "10 MiB", or bytes below a MiB.
std::string size_text(std::uintmax_t bytes) {
    if (bytes < (std::uintmax_t{1} << 20)) return std::to_string(bytes) + "バイト";
    return std::to_string(bytes >> 20) + " MiB";
}

// A file name as UTF-8 text.
std::string path_text_of(const std::filesystem::path& name) {
    const auto text = name.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* open_for_appending(const std::filesystem::path& file) {
#ifdef _WIN32
    // The narrow name would be read in the ANSI code page.
    return _wfopen(file.c_str(), L"a");
#else
    return std::fopen(file.c_str(), "a");
#endif
}

}  // namespace

Logger::Logger(const std::filesystem::path& file, std::FILE* terminal, std::uintmax_t rotate_at)
    : terminal_(terminal), file_(file), limit_(rotate_at), rotate_at_(rotate_at), log_(open_for_appending(file)) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec) size_ = size;
}

std::filesystem::path old_log_path(const std::filesystem::path& file) {
    std::filesystem::path old = file;
    old.replace_filename(file.stem().native() + std::filesystem::path(".1").native() + file.extension().native());
    return old;
}

// Past its size the log moves aside as the one old log, and a fresh one
// begins with the banner. Whole writes are never split between the two.
void Logger::rotate_if_full() {
    if (!log_ || size_ < rotate_at_) return;
    std::fclose(log_);
    std::error_code ec;
    std::filesystem::rename(file_, old_log_path(file_), ec);
    log_ = open_for_appending(file_);
    if (ec) {
        // Kept where it is (held open by another program, say): tried again
        // once it has grown by a tenth more.
        rotate_at_ = size_ + rotate_at_ / 10;
        return;
    }
    size_ = 0;
    if (!log_) return;
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    const std::string head = banner_line(duration_cast<seconds>(now).count(),
                                         static_cast<int>(duration_cast<microseconds>(now).count() % 1000000)) +
                             "\nログが" + size_text(limit_) + "に達したため、それまでの内容を" +
                             path_text_of(old_log_path(file_).filename()) + "に移しました。\n";
    std::fwrite(head.data(), 1, head.size(), log_);
    std::fflush(log_);
    size_ += head.size();
}

Logger::~Logger() {
    if (log_) std::fclose(log_);
}

void Logger::close() {
    std::lock_guard lock(mutex_);
    if (log_) std::fclose(log_);
    log_ = nullptr;
    terminal_ = nullptr;
}

void Logger::write(std::string_view message) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
        std::fwrite(message.data(), 1, message.size(), terminal_);
        std::fflush(terminal_);
    }
    rotate_if_full();
    if (log_) {
        std::fwrite(message.data(), 1, message.size(), log_);
        std::fflush(log_);
        size_ += message.size();
    }
}

void Logger::flush() {
    std::lock_guard lock(mutex_);
    if (terminal_) std::fflush(terminal_);
}

void setup_logging() {
    if (g_logger.load(std::memory_order_acquire)) return;
    // The logger lives until the process ends: threads may print up to the last moment.
    g_logger.store(new Logger(LOG_FILE, has_terminal() ? stdout : nullptr), std::memory_order_release);
    // Never destroyed either: std::cout keeps pointing at it until the end.
    static LineStreamBuf& streambuf = *new LineStreamBuf;
    std::cout.rdbuf(&streambuf);
    std::cerr.rdbuf(&streambuf);
    std::clog.rdbuf(&streambuf);
}

Logger* installed_logger() { return g_logger.load(std::memory_order_acquire); }

void install_logger_for_tests(Logger* logger) { g_logger.store(logger, std::memory_order_release); }

void print(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    emit(text);
}

void print_error(std::string_view line) { print(line); }

void print_unstamped(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit_unstamped(text);
}

std::string stamp_lines(std::string_view text, std::string_view stamp, bool& at_line_start) {
    std::string out;
    out.reserve(text.size() + stamp.size());
    for (const char c : text) {
        if (at_line_start) out.append(stamp);
        out.push_back(c);
        at_line_start = c == '\n';
    }
    return out;
}

std::string log_time_stamp(double epoch_seconds) {
    const std::tm tm = system_local_time(static_cast<std::time_t>(std::floor(epoch_seconds)));
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
    return buf;
}

std::string single_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void report_failures(const char* where, const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        print_error(std::string(where) + ": " + single_line(e.what()));
    } catch (...) {
        print_error(std::string(where) + ": 不明なエラー");
    }
}

std::string format_banner_time(long long epoch_seconds, int microseconds) {
    const std::tm tm = system_local_time(static_cast<std::time_t>(epoch_seconds));
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (microseconds != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06d", microseconds);
        out += frac;
    }
    return out;
}

std::string banner_line(long long epoch_seconds, int microseconds) {
    return "--- ログ記録開始: " + format_banner_time(epoch_seconds, microseconds) + " ---";
}

}  // namespace kw
