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

}  // namespace
}  // namespace kw
