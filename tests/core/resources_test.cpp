#include "core/resources.h"
#include "tests/support/core_support.h"

#include <gtest/gtest.h>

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
    set_executable_dir_for_tests("");
    resolve_resource_paths();
}

// Started from the program's own folder (however the name is spelt), the
// files go to the user's data folder; started anywhere else, they stay there.
TEST(WorkingFolder, TheProgramsOwnFolderGivesWayToTheUsersDataFolder) {
    test::TempWorkDir work;
    const fs::path program = work.path() / "プログラム" / "Kestrelwatch";
    const fs::path elsewhere = work.path() / "監視データ";
    const fs::path data_root = work.path() / "ユーザー" / "AppData" / "Local";
    fs::create_directories(program / "translations");
    fs::create_directories(elsewhere);
    const fs::path mine = data_root / "Kestrelwatch";
    struct Case {
        fs::path start, exe, root, expected;
    };
    const Case cases[] = {
        {program, program, data_root, mine},
        {program / ".", program, data_root, mine},
        {program / ".." / "Kestrelwatch", program, data_root, mine},
        {program / "translations", program, data_root, mine},  // one of the program's own folders
        {elsewhere, program, data_root, elsewhere},
        {program.parent_path(), program, data_root, program.parent_path()},
        {program, program, "", program},  // no data folder known
        {program, "", data_root, program},
        {work.path() / "missing", work.path() / "missing", data_root, work.path() / "missing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(working_folder_for(c.start, c.exe, c.root), c.expected) << c.start << " " << c.exe;
    }
#ifdef _WIN32
    // Short and upper-case spellings of the same folder are the same folder.
    const fs::path upper = work.path() / "プログラム" / "KESTRELWATCH";
    EXPECT_EQ(working_folder_for(upper, program, data_root), mine);
#endif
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
