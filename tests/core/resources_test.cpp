#include "core/resources.h"
#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kw {
namespace {
namespace fs = std::filesystem;

TEST(ResourcePath, ResourcesBesideTheExecutableThenTheInstalledShareFolderThenTheWorkingDirectory) {
    test::TempWorkDir work;
    // An installed layout under a folder with a Japanese name.
    const fs::path prefix = work.path() / "ユーザー" / "プログラム";
    const fs::path exe_dir = prefix / "bin";
    fs::create_directories(exe_dir / "resources");
    fs::create_directories(prefix / "share" / "kestrelwatch");
    set_executable_dir_for_tests(exe_dir);
    EXPECT_EQ(resource_path("icon_on.png"), exe_dir / "resources" / "icon_on.png");

    fs::remove_all(exe_dir / "resources");
    EXPECT_EQ(resource_path("icon_on.png"), exe_dir.parent_path() / "share" / "kestrelwatch" / "icon_on.png");
    EXPECT_TRUE(fs::equivalent(resource_path("icon_on.png").parent_path(), prefix / "share" / "kestrelwatch"));

    // Without either folder, the working directory at the time of the call
    // serves, and a missing file is no failure.
    fs::remove_all(prefix / "share");
    EXPECT_EQ(resource_path("missing.xml"), fs::current_path() / "missing.xml");
    set_executable_dir_for_tests("");
}

TEST(ResourcePath, TheGuidePageBesideTheExecutableThenInTheInstalledDocFolder) {
    test::TempWorkDir work;
    const fs::path prefix = work.path() / "ユーザー" / "usr";
    const fs::path exe_dir = prefix / "bin";
    const fs::path doc_dir = prefix / "share" / "doc" / "kestrelwatch";
    fs::create_directories(exe_dir);
    fs::create_directories(doc_dir);
    set_executable_dir_for_tests(exe_dir);
    // Neither place holds it (a folder of that name is no page).
    fs::create_directories(exe_dir / GUIDE_PAGE_FILE);
    EXPECT_EQ(guide_page_path(), fs::path());

    std::ofstream(doc_dir / GUIDE_PAGE_FILE) << "<html></html>";
    EXPECT_EQ(guide_page_path(), exe_dir.parent_path() / "share" / "doc" / "kestrelwatch" / GUIDE_PAGE_FILE);

    fs::remove(exe_dir / GUIDE_PAGE_FILE);
    std::ofstream(exe_dir / GUIDE_PAGE_FILE) << "<html></html>";
    EXPECT_EQ(guide_page_path(), exe_dir / GUIDE_PAGE_FILE);
    set_executable_dir_for_tests("");
}

TEST(ResourcePath, PathTextIsUtf8) {
    const std::string text = "/ユーザー/監視 プログラム/icon_on.png";
    EXPECT_EQ(path_text(fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()))), text);
}

TEST(ResourcePath, TheShippedNamesResolveInOrder) {
    test::TempWorkDir work;
    set_executable_dir_for_tests(work.path() / "nowhere");
    const ResourcePaths& p = resolve_resource_paths();
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(p.icon_on, cwd / "icon_on.png");
    EXPECT_EQ(p.icon_off, cwd / "icon_off.png");
    EXPECT_EQ(p.face_cascade, cwd / "haarcascade_frontalface_default.xml");
    EXPECT_EQ(p.profile_face_cascade, cwd / "haarcascade_profileface.xml");
    EXPECT_EQ(p.prototxt, cwd / "deploy.prototxt.txt");
    EXPECT_EQ(p.caffemodel, cwd / "res10_300x300_ssd_iter_140000.caffemodel");
    EXPECT_EQ(p.yunet, cwd / "face_detection_yunet_2022mar.onnx");
    EXPECT_EQ(p.person, cwd / "yolox_nano.onnx");
    set_executable_dir_for_tests("");
    resolve_resource_paths();
}

// Started from the program's own folder (however the name is spelt), from the
// system's folder or from one the user cannot write, the files go to the
// user's data folder; started anywhere else, they stay there.
TEST(WorkingFolder, TheProgramsOwnTheSystemsAndUnwritableFoldersGiveWayToTheUsersDataFolder) {
    test::TempWorkDir work;
    const fs::path program = work.path() / "プログラム" / "Kestrelwatch";
    const fs::path elsewhere = work.path() / "監視データ";
    const fs::path data_root = work.path() / "ユーザー" / "AppData" / "Local";
    const fs::path system = work.path() / "Windows";
    const fs::path locked = work.path() / "読み取り専用";
    fs::create_directories(program / "translations");
    fs::create_directories(elsewhere);
    fs::create_directories(system / "System32" / "drivers");
    fs::create_directories(locked);
    const fs::path mine = data_root / "Kestrelwatch";
    const auto can_write = [&](const fs::path& dir) { return !fs::equivalent(dir, locked); };
    struct Case {
        fs::path start, exe, root, system, expected;
    };
    const Case cases[] = {
        {program, program, data_root, system, mine},
        {program / ".", program, data_root, system, mine},
        {program / ".." / "Kestrelwatch", program, data_root, system, mine},
        {program / "translations", program, data_root, system, mine},  // one of the program's own folders
        {elsewhere, program, data_root, system, elsewhere},
        {program.parent_path(), program, data_root, system, program.parent_path()},
        // A task or a Run entry without a start folder starts it in the system's.
        {system / "System32", program, data_root, system, mine},
        {system, program, data_root, system, mine},
        {system / "System32" / "drivers", program, data_root, system, mine},
        {system / "System32", program, data_root, "", system / "System32"},  // no system folder known
        {work.path() / "Windows2", program, data_root, system, work.path() / "Windows2"},  // a name alike
        {locked, program, data_root, system, mine},
        {program, program, "", system, program},  // no data folder known
        {system, program, "", system, system},
        {locked, program, "", system, locked},
        {program, "", data_root, system, program},
        {work.path() / "missing", work.path() / "missing", data_root, system, work.path() / "missing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(working_folder_for({c.start, c.exe, c.root, c.system}, can_write), c.expected)
            << c.start << " " << c.exe << " " << c.system;
    }
#ifdef _WIN32
    // Short and upper-case spellings of the same folder are the same folder.
    const fs::path upper = work.path() / "プログラム" / "KESTRELWATCH";
    EXPECT_EQ(working_folder_for({upper, program, data_root, system}, can_write), mine);
    EXPECT_EQ(working_folder_for({work.path() / "WINDOWS" / "system32", program, data_root, system}, can_write), mine);
#endif
}

// The check makes a file and removes it again; it says no for a folder that
// is not there or is a file.
TEST(WorkingFolder, AFolderIsWritableWhenAFileCanBeMadeInIt) {
    test::TempWorkDir work;
    const fs::path folder = work.path() / "書き込み テスト";
    fs::create_directories(folder);
    EXPECT_TRUE(folder_is_writable(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "the check leaves nothing behind";
    EXPECT_FALSE(folder_is_writable(work.path() / "ない"));
    {
        std::ofstream file(folder / "ファイル.txt");
    }
    EXPECT_FALSE(folder_is_writable(folder / "ファイル.txt"));
}

TEST(WorkingFolder, StartedElsewhereTheProgramStaysWhereItWasStarted) {
    test::TempWorkDir work;
    const fs::path program = work.path() / "プログラム";
    fs::create_directories(program);
    set_executable_dir_for_tests(program);
    EXPECT_EQ(enter_working_folder(), fs::path());
    EXPECT_TRUE(fs::equivalent(fs::current_path(), work.path()));
    set_executable_dir_for_tests("");
}

}  // namespace
}  // namespace kw
