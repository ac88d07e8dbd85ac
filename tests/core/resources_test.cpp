#include "core/resources.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace kw {
namespace {
namespace fs = std::filesystem;

TEST(ResourcePath, PrefersTheResourcesFolderBesideTheExecutable) {
    test::TempWorkDir work;
    const fs::path exe_dir = work.path() / "bin";
    fs::create_directories(exe_dir / "resources");
    set_executable_dir_for_tests(exe_dir.string());
    EXPECT_EQ(resource_path("icon_on.png"), (exe_dir / "resources" / "icon_on.png").string());

    // Without the folder, the working directory at the time of the call serves,
    // and a missing file is no failure.
    fs::remove_all(exe_dir / "resources");
    EXPECT_EQ(resource_path("missing.xml"), (fs::current_path() / "missing.xml").string());
    set_executable_dir_for_tests("");
}

TEST(ResourcePath, TheSixNamesResolveInOrder) {
    test::TempWorkDir work;
    set_executable_dir_for_tests((work.path() / "nowhere").string());
    const ResourcePaths& p = resolve_resource_paths();
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(p.icon_on, (cwd / "icon_on.png").string());
    EXPECT_EQ(p.icon_off, (cwd / "icon_off.png").string());
    EXPECT_EQ(p.face_cascade, (cwd / "haarcascade_frontalface_default.xml").string());
    EXPECT_EQ(p.profile_face_cascade, (cwd / "haarcascade_profileface.xml").string());
    EXPECT_EQ(p.prototxt, (cwd / "deploy.prototxt.txt").string());
    EXPECT_EQ(p.caffemodel, (cwd / "res10_300x300_ssd_iter_140000.caffemodel").string());
    set_executable_dir_for_tests("");
    resolve_resource_paths();
}

}  // namespace
}  // namespace kw
