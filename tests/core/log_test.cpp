#include "core/log.h"
#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <map>
#include <sstream>
#include <thread>

namespace kw {
namespace {
namespace fs = std::filesystem;

using test::read_file;

long long local_epoch(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

TEST(Banner, TimeFormatDropsTheFractionOnlyWhenMicrosecondsAreZero) {
    const long long t = local_epoch(2026, 3, 5, 7, 8, 9);
    EXPECT_EQ(format_banner_time(t, 123456), "2026-03-05 07:08:09.123456");
    EXPECT_EQ(format_banner_time(t, 42), "2026-03-05 07:08:09.000042");
    EXPECT_EQ(format_banner_time(t, 0), "2026-03-05 07:08:09");
    EXPECT_EQ(banner_line(local_epoch(2026, 12, 31, 23, 59, 59), 999999),
              "--- ログ記録開始: 2026-12-31 23:59:59.999999 ---");
}

TEST(Logger, AppendsAcrossRunsWithoutATerminal) {
    test::TempWorkDir dir;
    {
        Logger first(LOG_FILE, nullptr);
        first.write("first run\n");
    }
    Logger second(LOG_FILE, nullptr);
    second.write("\nsecond run\n");
    EXPECT_EQ(read_file(LOG_FILE), test::native_line_ends("first run\n\nsecond run\n"));
}

// An absolute path whose folders are outside the ANSI code page (a Japanese
// user name on Windows) opens as well as the relative app_log.txt does.
TEST(Logger, OpensAFileUnderAFolderWithAJapaneseName) {
    test::TempWorkDir dir;
    const fs::path folder = dir.path() / fs::path(u8"ユーザー") / fs::path(u8"監視 ログ");
    fs::create_directories(folder);
    const fs::path file = folder / LOG_FILE;
    {
        Logger logger(file, nullptr);
        EXPECT_TRUE(logger.log_open());
        logger.write("一行目\n");
    }
    EXPECT_EQ(read_file(file), test::native_line_ends("一行目\n"));
}

// Lines written at once from several threads, through print() and through
// std::cout in pieces, arrive whole: no line is split by another.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    std::streambuf* old_out = std::cout.rdbuf();
    test::TempWorkDir dir;
    setup_logging();  // routes std::cout through the tee, as the program does
    test::LogCapture capture;
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string payload(50 + t * 7, static_cast<char>('a' + t));
            // Built by appending: MinGW's GCC 12 at -O3 warns falsely (-Wrestrict)
            // on "T" + std::to_string(t).
            const std::string line = std::string("T").append(std::to_string(t)).append(":").append(payload);
            for (int i = 0; i < kLines; ++i) {
                if (i % 2) {
                    print(line);
                } else {
                    std::cout << "T" << t << ":" << payload.substr(0, 10) << payload.substr(10) << '\n';
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole("T([0-9]):([a-z]+)");
    std::map<int, int> per_thread;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m[2].str(), std::string(50 + t * 7, static_cast<char>('a' + t)));
        per_thread[t]++;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
    std::cout.rdbuf(old_out);
}

TEST(LogTime, EachLineThatBeginsGetsTheStampAndContinuationsDoNot) {
    struct Case {
        const char* name;
        const char* text;
        bool at_start_before;
        const char* stamped;
        bool at_start_after;
    } cases[] = {
        {"one line", "a\n", true, "T a\n", true},
        {"a text with line breaks", "a\nb\n\nc\n", true, "T a\nT b\nT \nT c\n", true},
        {"a piece without its line end", "ab", true, "T ab", false},
        {"the rest of that line", "cd\nef\n", false, "cd\nT ef\n", true},
        {"nothing", "", true, "", true},
        {"nothing, mid-line", "", false, "", false},
    };
    for (const Case& c : cases) {
        bool at_line_start = c.at_start_before;
        EXPECT_EQ(stamp_lines(c.text, "T ", at_line_start), c.stamped) << c.name;
        EXPECT_EQ(at_line_start, c.at_start_after) << c.name;
    }
    EXPECT_EQ(log_time_stamp(static_cast<double>(local_epoch(2026, 3, 5, 7, 8, 9)) + 0.75), "07:08:09 ");
    EXPECT_EQ(log_time_stamp(static_cast<double>(local_epoch(2026, 12, 31, 23, 59, 59))), "23:59:59 ");
}

// Through the tee, as the program prints: the file and the terminal get the
// same stamped lines; std::cerr in pieces (a library's message) keeps one
// stamp for its line; the banner stays as it is.
TEST(LogTime, TheFileAndTheTerminalCarryEveryLinesTime) {
    std::streambuf* old_out = std::cout.rdbuf();
    std::streambuf* old_err = std::cerr.rdbuf();
    test::TempWorkDir dir;
    setup_logging();  // routes std::cout and std::cerr through the tee
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    Logger* before = installed_logger();
    {
        Logger logger("stamped.txt", terminal);
        install_logger_for_tests(&logger);
        print_unstamped("\n" + banner_line(local_epoch(2026, 3, 5, 7, 8, 9), 0));
        print("一行目");
        print("二行目\n続きの行");
        std::cerr << "[ WARN:0@0.1] OpenCV" << std::flush;
        std::cerr << " の警告\n";
        install_logger_for_tests(before);
    }
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);

    std::rewind(terminal);
    std::string on_terminal;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, terminal)) > 0;) on_terminal.append(buf, n);
    std::fclose(terminal);
    const std::string in_file = read_file("stamped.txt");
    EXPECT_EQ(in_file, test::native_line_ends(on_terminal));

    std::vector<std::string> lines;
    std::istringstream in(on_terminal);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u) << on_terminal;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "--- ログ記録開始: 2026-03-05 07:08:09 ---");
    const std::vector<std::string> texts = {"一行目", "二行目", "続きの行", "[ WARN:0@0.1] OpenCV の警告"};
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(test::has_log_time(lines[i + 2])) << lines[i + 2];
        EXPECT_EQ(test::without_log_time(lines[i + 2]), texts[i]);
    }
}

}  // namespace
}  // namespace kw
