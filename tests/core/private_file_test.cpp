#include "core/private_file.h"
#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

namespace kw {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

#ifndef _WIN32
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }
#endif

// The bytes are whole on the disk, and the sync is seen before the call
// returns; a stale file at the name is replaced by a new one.
TEST(PrivateFile, WritesANewFileWholeAndSyncsIt) {
    test::TempWorkDir work;
    std::vector<fs::path> synced;
    observe_file_syncs_for_tests([&](const fs::path& p) { synced.push_back(p); });
    write_file("entry.json", "an older and longer text");
    write_private_file("entry.json", "new");
    create_private_file("empty.mp4");
    observe_file_syncs_for_tests(nullptr);
    EXPECT_EQ(read_file("entry.json"), "new");
    EXPECT_EQ(read_file("empty.mp4"), "");
    EXPECT_EQ(synced, std::vector<fs::path>{"entry.json"});
#ifndef _WIN32
    EXPECT_EQ(mode_of("entry.json"), 0600u);
    EXPECT_EQ(mode_of("empty.mp4"), 0600u);
#endif
}

// The fault seam fails the write or the sync after the real call, as a full
// or failing disk would; nothing claims success.
TEST(PrivateFile, AFailedWriteOrSyncThrowsNamingTheFile) {
    test::TempWorkDir work;
    write_file("clip.mp4", "bytes");
    for (const SaveFault fault : {SaveFault::Write, SaveFault::Sync}) {
        SCOPED_TRACE(static_cast<int>(fault));
        inject_save_fault_for_tests(fault);
        try {
            write_private_file("entry.json", "text");
            ADD_FAILURE() << "the write went through";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("entry.json"), std::string::npos) << e.what();
        }
        if (fault == SaveFault::Sync) {
            EXPECT_THROW(sync_private_file("clip.mp4"), std::system_error);
        }
        inject_save_fault_for_tests(SaveFault::None);
    }
    EXPECT_NO_THROW(sync_private_file("clip.mp4"));
    EXPECT_THROW(sync_private_file("missing.mp4"), std::system_error);
}

// A final name is only ever taken where nothing stands: a file, a folder or
// a link at the name stays as it was.
TEST(PrivateFile, AFileIsCreatedIfFreeOnlyWhereNothingStands) {
    test::TempWorkDir work;
    write_file("kept.mp4", "a kept clip");
    fs::create_directory("folder.mp4");
    EXPECT_FALSE(create_private_file_if_free("kept.mp4"));
    EXPECT_FALSE(create_private_file_if_free("folder.mp4"));
    EXPECT_EQ(read_file("kept.mp4"), "a kept clip");
    EXPECT_TRUE(fs::is_directory("folder.mp4"));
    EXPECT_TRUE(create_private_file_if_free("new.mp4"));
    EXPECT_EQ(read_file("new.mp4"), "");
    EXPECT_FALSE(create_private_file_if_free("new.mp4"));
#ifndef _WIN32
    EXPECT_EQ(mode_of("new.mp4"), 0600u);
    fs::create_symlink("kept.mp4", "link.mp4");
    fs::create_symlink("nowhere.mp4", "dangling.mp4");
    EXPECT_FALSE(create_private_file_if_free("link.mp4"));
    EXPECT_FALSE(create_private_file_if_free("dangling.mp4"));
    EXPECT_TRUE(fs::is_symlink("link.mp4"));
    EXPECT_FALSE(fs::exists("nowhere.mp4"));
    EXPECT_EQ(read_file("kept.mp4"), "a kept clip");
#endif
}

// A rename refused for a moment (another program holding a file open) is
// tried again, with waits on the installed clock that stay within
// RENAME_RETRY_SEC in all; a refusal that lasts longer, or any other failure,
// throws and leaves both names as they were. Files replace files; a folder
// moves to a free name.
TEST(PrivateFile, ARefusedRenameIsTriedAgainForAFewSeconds) {
    test::TempWorkDir work;
    test::FakeClock fake;
    install_clock(&fake);
    struct Row {
        int refusals;
        bool folder;
        bool renamed;
    };
    const Row rows[] = {{0, false, true},     {1, false, true},    {5, false, true},
                        {5, true, true},      {1000, false, false}, {1000, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.refusals) + (row.folder ? " folder" : " file"));
        std::error_code ec;
        fs::remove_all("from", ec);
        fs::remove_all("to", ec);
        if (row.folder) {
            fs::create_directory("from");
            write_file("from/entry.json", "new");
        } else {
            write_file("from", "new");
            write_file("to", "old");
        }
        const size_t sleeps_before = fake.sleeps().size();
        fail_renames_for_tests(row.refusals);
        if (row.renamed) {
            EXPECT_NO_THROW(rename_retrying("from", "to"));
        } else {
            try {
                rename_retrying("from", "to");
                ADD_FAILURE() << "the rename went through";
            } catch (const std::system_error& e) {
                EXPECT_NE(std::string(e.what()).find("from"), std::string::npos) << e.what();
            }
        }
        fail_renames_for_tests(0);
        const std::vector<double> all = fake.sleeps();
        const std::vector<double> waits(all.begin() + static_cast<std::ptrdiff_t>(sleeps_before), all.end());
        const double waited = std::accumulate(waits.begin(), waits.end(), 0.0);
        EXPECT_LE(waited, RENAME_RETRY_SEC + 1e-9);
        if (row.renamed) {
            EXPECT_EQ(waits.size(), static_cast<size_t>(row.refusals));
            EXPECT_FALSE(fs::exists("from"));
            EXPECT_EQ(read_file(row.folder ? "to/entry.json" : "to"), "new");
        } else {
            EXPECT_GE(waited, RENAME_RETRY_SEC - 0.5);
            EXPECT_EQ(read_file(row.folder ? "from/entry.json" : "from"), "new");
            if (row.folder) {
                EXPECT_FALSE(fs::exists("to"));
            } else {
                EXPECT_EQ(read_file("to"), "old");
            }
        }
    }
    // Any other failure is not waited for.
    const size_t sleeps_before = fake.sleeps().size();
    EXPECT_THROW(rename_retrying("missing", "to2"), std::system_error);
    EXPECT_EQ(fake.sleeps().size(), sleeps_before);
    install_clock(nullptr);
}

// A private folder is made where none is and an existing one is kept with
// what it holds; a file standing at the name is an error, not a folder.
TEST(PrivateFile, APrivateFolderIsMadeOrKept) {
    test::TempWorkDir work;
    make_private_dir("outbox");
    write_file("outbox/entry", "kept");
    fs::create_directory("shared");
    make_private_dir("outbox");
    make_private_dir("shared");
    EXPECT_TRUE(fs::is_directory("outbox"));
    EXPECT_EQ(read_file("outbox/entry"), "kept");
    write_file("plain", "a file");
    EXPECT_ANY_THROW(make_private_dir("plain"));
    sync_dir("outbox");  // best effort: never throws
    sync_dir("missing");
#ifndef _WIN32
    EXPECT_EQ(mode_of("outbox"), 0700u);
    EXPECT_EQ(mode_of("shared"), 0700u);
    // A link at the name is refused; its target keeps its mode.
    fs::create_directory("elsewhere");
    fs::permissions("elsewhere", static_cast<fs::perms>(0755), fs::perm_options::replace);
    fs::create_directory_symlink("elsewhere", "linked");
    EXPECT_THROW(make_private_dir("linked"), std::system_error);
    EXPECT_EQ(mode_of("elsewhere"), 0755u);
#endif
}

#ifndef _WIN32
// A link at the name, to a file elsewhere: writing and creating remove the
// link and make a file of their own; a sync refuses it. The link's target is
// never written, emptied or changed in mode.
TEST(PrivateFile, ALinkAtTheNameIsNeverFollowed) {
    test::TempWorkDir work;
    enum class Call { Write, Create, Sync };
    for (const Call call : {Call::Write, Call::Create, Call::Sync}) {
        SCOPED_TRACE(static_cast<int>(call));
        write_file("target", "keep");
        fs::permissions("target", static_cast<fs::perms>(0644), fs::perm_options::replace);
        fs::remove("name");
        fs::create_symlink("target", "name");
        switch (call) {
            case Call::Write:
                write_private_file("name", "mine");
                EXPECT_EQ(read_file("name"), "mine");
                break;
            case Call::Create:
                create_private_file("name");
                EXPECT_EQ(read_file("name"), "");
                break;
            case Call::Sync:
                EXPECT_THROW(sync_private_file("name"), std::system_error);
                break;
        }
        EXPECT_EQ(read_file("target"), "keep");
        EXPECT_EQ(mode_of("target"), 0644u);
        if (call != Call::Sync) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("name")));
            EXPECT_EQ(mode_of("name"), 0600u);
        }
    }
}

// A finished file that others could read is its owner's alone after the sync.
TEST(PrivateFile, ASyncedFileIsItsOwnersAlone) {
    test::TempWorkDir work;
    write_file("clip.mp4", "frames");
    fs::permissions("clip.mp4", static_cast<fs::perms>(0644), fs::perm_options::replace);
    sync_private_file("clip.mp4");
    EXPECT_EQ(mode_of("clip.mp4"), 0600u);
    EXPECT_EQ(read_file("clip.mp4"), "frames");
}
#endif

}  // namespace
}  // namespace kw
