#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/core_support.h"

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

// Past its size the log becomes the one old log, whole lines and all, and a
// fresh one begins with the banner; the old log before it goes. A log already
// past the size at start moves aside at the first line.
TEST(Logger, RotatesAtItsSizeKeepingOneOldLogAndStartsAfreshWithTheBanner) {
    test::TempWorkDir dir;
    EXPECT_EQ(old_log_path(LOG_FILE), fs::path("app_log.1.txt"));
    const std::regex fresh_start(
        "^--- ログ記録開始: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{6})? ---\r?\n"
        "ログが1000バイトに達したため、それまでの内容をapp_log.1.txtに移しました。\r?\n");
    {
        std::ofstream(LOG_FILE, std::ios::binary) << std::string(1500, 'o') << "\n";
        Logger logger(LOG_FILE, nullptr, 1000);
        logger.write("line 1\n");
        EXPECT_EQ(read_file("app_log.1.txt"), std::string(1500, 'o') + "\n") << "the earlier run's log moved aside";
        EXPECT_TRUE(std::regex_search(read_file(LOG_FILE), fresh_start)) << read_file(LOG_FILE);
        for (int i = 2; i <= 40; ++i) logger.write("line " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
    }
    const std::string old_log = read_file("app_log.1.txt");
    const std::string log = read_file(LOG_FILE);
    EXPECT_TRUE(std::regex_search(old_log, fresh_start)) << "the old log is the rotated one, not the run before";
    EXPECT_TRUE(std::regex_search(log, fresh_start));
    EXPECT_EQ(old_log.find(std::string(1500, 'o')), std::string::npos) << "one old log only";
    EXPECT_LT(log.size(), 1000u + 100u);
    EXPECT_LT(old_log.size(), 1000u + 100u);
    EXPECT_NE(log.find("line 40 "), std::string::npos);
    // Lines are never split: the two files hold the last lines whole, in order.
    std::istringstream both(old_log + log);
    std::vector<int> numbers;
    for (std::string line; std::getline(both, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("---", 0) == 0 || line.rfind("ログが", 0) == 0) continue;
        int n = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &n), 1) << line;
        EXPECT_EQ(line, "line " + std::to_string(n) + " " + std::string(40, 'x'));
        numbers.push_back(n);
    }
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_EQ(numbers.back(), 40);
    std::vector<fs::path> files(fs::directory_iterator("."), fs::directory_iterator{});
    EXPECT_EQ(files.size(), 2u);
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
    // A file of the test's own folder stands for the terminal: Windows'
    // tmpfile() makes its file in the drive's root, which a user may not write.
    std::FILE* terminal = std::fopen("terminal.txt", "w+b");
    ASSERT_NE(terminal, nullptr);
    Logger* before = installed_logger();
    {
        Logger logger("stamped.txt", terminal);
        install_logger_for_tests(&logger);
        // Appended, not "\n" + banner_line(): MinGW's GCC 12 at -O3 warns falsely
        // on the insert that operator+ makes of it.
        std::string banner = "\n";
        banner += banner_line(local_epoch(2026, 3, 5, 7, 8, 9), 0);
        print_unstamped(banner);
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
