#include "tests/e2e/desktop.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <sstream>
#include <thread>

namespace kw::e2e {
namespace {
using namespace std::chrono_literals;

// The value of `key` in the [Desktop Entry] group of a desktop file.
std::string desktop_entry_value(const fs::path& file, const std::string& key) {
    std::istringstream in(kw::test::read_file(file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The package unpacked into a folder of its own, started as the desktop menu
// starts it: the entry's command, its program looked up among the package's
// own programs, from a folder that is neither the package's nor the user's.
TEST(PackageE2E, TheDesktopEntryStartsTheProgramInThePerUserFolder) {
    const fs::path artifacts = artifacts_dir_for_current_test();
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(build_dir() / "package")) {
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    }
    ASSERT_EQ(debs.size(), 1u) << "one package expected in " << build_dir() / "package";

    const fs::path root = artifacts / "unpacked root";
    fs::create_directories(root);
    int status = -1;
    run_command({"dpkg-deb", "-x", debs[0].string(), root.string()}, {}, &status);
    ASSERT_EQ(status, 0);

    const fs::path entry = root / "usr/share/applications/kestrelwatch.desktop";
    ASSERT_TRUE(fs::exists(entry));
    const std::string exec = desktop_entry_value(entry, "Exec");
    ASSERT_FALSE(exec.empty());
    ASSERT_EQ(exec.find_first_of(" /%"), std::string::npos) << "a bare program name, as the menu runs it: " << exec;
    const fs::path launcher = root / "usr/bin" / exec;
    ASSERT_TRUE(fs::exists(launcher)) << launcher;
    // The entry's icon is installed under the name it gives.
    const std::string icon = desktop_entry_value(entry, "Icon");
    const cv::Mat icon_image =
        cv::imread((root / "usr/share/icons/hicolor/64x64/apps" / (icon + ".png")).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(icon_image.size(), cv::Size(64, 64)) << icon;

    VirtualDesktop desktop(artifacts);
    const fs::path data_home = artifacts / "data home";
    const fs::path started_in = artifacts / "started here";
    fs::create_directories(started_in);
    const fs::path runtime = artifacts / "xdg-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto env = desktop.env();
    env["QT_QPA_PLATFORM"] = "<unset>";
    env["LANG"] = "C.UTF-8";
    env["HOME"] = (artifacts / "home").string();
    env["XDG_DATA_HOME"] = data_home.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    Process program({launcher.string()}, started_in, env, artifacts / "stdout.txt");

    const auto centre = desktop.tray_icon_centre(20s);
    ASSERT_TRUE(centre) << "the tray icon never docked\n" << kw::test::read_file(artifacts / "stdout.txt");
    desktop.screenshot("started");

    // The per-user folder was made and holds the program's files; the folder
    // it was started from holds nothing of it.
    const fs::path user_folder = data_home / "kestrelwatch";
    ASSERT_TRUE(wait_for_file(user_folder / "config.json", 10s));
    EXPECT_EQ(kw::test::read_file(user_folder / "config.json"), kw::test::DEFAULT_CONFIG_TEXT);
    EXPECT_NE(kw::test::read_file(user_folder / "app_log.txt").find("--- ログ記録開始: "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(started_in));
    EXPECT_FALSE(fs::exists(artifacts / "home" / "config.json"));

    ASSERT_TRUE(desktop.choose_tray_item(7));
    const auto exit_status = program.wait_exit(15s);
    ASSERT_TRUE(exit_status) << "the program did not end after 終了";
    EXPECT_EQ(*exit_status, 0);
    EXPECT_NE(kw::test::read_file(user_folder / "app_log.txt").find("アプリケーションを終了します。"),
              std::string::npos);
}

}  // namespace
}  // namespace kw::e2e
