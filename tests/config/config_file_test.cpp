#include "config/config_file.h"
#include "config/settings.h"
#include "core/private_file.h"
#include "tests/support/core_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kw {
namespace {
namespace fs = std::filesystem;
using test::LogCapture;
using test::TempWorkDir;

const char* const kDefaultFile = test::DEFAULT_CONFIG_TEXT;
using test::read_file;

// config.json as the program writes it on this platform.
std::string written(const std::string& text) { return test::native_line_ends(text); }

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(".")) {
        if (e.path().extension() == ".bak") out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ConfigFileTest : public test::CoreSeamsFixture {
protected:
    TempWorkDir dir;
    LogCapture log;
};

TEST_F(ConfigFileTest, FirstStartWritesTheDefaultFileByteForByte) {
    load_config();
    EXPECT_EQ(read_file(CONFIG_FILE), written(kDefaultFile));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"設定を保存しました。"});
    EXPECT_EQ(snapshot_settings(), [] {
        reset_settings_to_defaults();
        return snapshot_settings();
    }());
}

TEST_F(ConfigFileTest, ValuesComeFromTheFileOrTheirDefaults) {
    struct Case {
        const char* name;
        const char* text;
        double scale;
        int neighbors;
        std::string url;
        bool motion;
        std::string file_after;  // empty: unchanged
    };
    const Case cases[] = {
        {"empty object", "{}", 1.1, 3, "", true, "{}"},
        {"some keys", R"({"minNeighbors": 7, "discordWebhookUrl": "https://h/x"})", 1.1, 7, "https://h/x", true, ""},
        {"extra keys ignored", R"({"scaleFactor": 1.3, "other": [1,2], "useMotionDetection": false})", 1.3, 3, "",
         false, ""},
        {"integer for a number", R"({"scaleFactor": 2})", 2.0, 3, "", true, ""},
        // A pasted URL's surrounding blanks are not part of it.
        {"URL with blanks around it", "{\"discordWebhookUrl\": \" \\t https://h/x \\r\\n\"}", 1.1, 3, "https://h/x",
         true, ""},
        {"URL of blanks alone", "{\"discordWebhookUrl\": \"\u3000 \\n\"}", 1.1, 3, "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings_to_defaults();
        write_file(CONFIG_FILE, c.text);
        load_config();
        EXPECT_DOUBLE_EQ(FACE_SCALE_FACTOR.load(), c.scale);
        EXPECT_EQ(FACE_MIN_NEIGHBORS.load(), c.neighbors);
        EXPECT_EQ(DISCORD_WEBHOOK_URL.get(), c.url);
        EXPECT_EQ(USE_MOTION_DETECTION.load(), c.motion);
        EXPECT_EQ(read_file(CONFIG_FILE), c.text) << "load never writes a file that parsed";
        EXPECT_TRUE(backups().empty());
    }
}

TEST_F(ConfigFileTest, BadValuesAreReportedByKeyAndReplacedByDefaults) {
    write_file(CONFIG_FILE, R"({
        "scaleFactor": 1.0,
        "minNeighbors": -2,
        "minSize": "big",
        "detectionInterval": null,
        "confirmationTime": -1,
        "discordWebhookUrl": 5,
        "cameraResolution": "1280x720",
        "detectionModel": null,
        "dnnConfidence": 0.9,
        "notificationCooldown": 5000000000,
        "cameraIndex": 3.5,
        "useMotionDetection": "yes"
    })");
    load_config();
    EXPECT_DOUBLE_EQ(FACE_SCALE_FACTOR.load(), 1.1);
    EXPECT_EQ(FACE_MIN_NEIGHBORS.load(), 3);
    EXPECT_EQ(FACE_MIN_SIZE.load(), 30);
    EXPECT_DOUBLE_EQ(DETECTION_INTERVAL_SEC.load(), 0.5);
    EXPECT_DOUBLE_EQ(CONFIRMATION_TIME_SEC.load(), 2.0);
    EXPECT_EQ(DISCORD_WEBHOOK_URL.get(), "");
    EXPECT_EQ(CAMERA_RESOLUTION.get(), "1280x720");
    EXPECT_EQ(DETECTION_MODEL.get(), "Haar");
    EXPECT_DOUBLE_EQ(DNN_CONFIDENCE.load(), 0.9);
    EXPECT_EQ(NOTIFICATION_COOLDOWN_SEC.load(), 300);
    EXPECT_EQ(CAMERA_INDEX.load(), 0);
    EXPECT_TRUE(USE_MOTION_DETECTION.load());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 10u) << log.text();
    for (const char* key : {"scaleFactor", "minNeighbors", "minSize", "detectionInterval", "confirmationTime",
                            "discordWebhookUrl", "detectionModel", "notificationCooldown", "cameraIndex",
                            "useMotionDetection"}) {
        EXPECT_TRUE(log.contains(std::string("\"") + key + "\"")) << key;
    }
}

TEST_F(ConfigFileTest, YuNetFileWithoutItsThresholdLoadsWithTheDefaultAndTheNextSaveWritesThirteenKeys) {
    // A file of the version before yunetConfidence, with the third model chosen.
    std::string twelve = kDefaultFile;
    twelve.replace(twelve.find("\"Haar\""), 6, "\"YuNet\"");
    twelve.erase(twelve.find("    \"yunetConfidence\": 0.8,\n"), std::string("    \"yunetConfidence\": 0.8,\n").size());
    ASSERT_EQ(twelve.find("yunet"), std::string::npos);
    write_file(CONFIG_FILE, twelve);
    YUNET_CONFIDENCE = 0.3;
    load_config();
    EXPECT_EQ(DETECTION_MODEL.get(), "YuNet");
    EXPECT_DOUBLE_EQ(YUNET_CONFIDENCE.load(), 0.8);
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(read_file(CONFIG_FILE), twelve) << "nothing is written back at load";

    YUNET_CONFIDENCE = 0.65;
    save_config();
    std::string expected = kDefaultFile;
    expected.replace(expected.find("\"Haar\""), 6, "\"YuNet\"");
    expected.replace(expected.find("\"yunetConfidence\": 0.8"), 22, "\"yunetConfidence\": 0.65");
    EXPECT_EQ(read_file(CONFIG_FILE), written(expected));

    // Its own value is checked like dnnConfidence's.
    write_file(CONFIG_FILE, R"({"yunetConfidence": "high", "dnnConfidence": 0.7})");
    load_config();
    EXPECT_DOUBLE_EQ(YUNET_CONFIDENCE.load(), 0.8);
    EXPECT_DOUBLE_EQ(DNN_CONFIDENCE.load(), 0.7);
    EXPECT_TRUE(log.contains("\"yunetConfidence\"")) << log.text();
}

TEST_F(ConfigFileTest, WorkingValuesOutsideTheSliderRangesAreKept) {
    write_file(CONFIG_FILE, R"({"scaleFactor": 3.5, "minNeighbors": 40, "notificationCooldown": 100000,
                               "detectionInterval": 0, "dnnConfidence": 0.99, "yunetConfidence": 0.05})");
    load_config();
    EXPECT_DOUBLE_EQ(FACE_SCALE_FACTOR.load(), 3.5);
    EXPECT_EQ(FACE_MIN_NEIGHBORS.load(), 40);
    EXPECT_EQ(NOTIFICATION_COOLDOWN_SEC.load(), 100000);
    EXPECT_DOUBLE_EQ(DETECTION_INTERVAL_SEC.load(), 0.0);
    EXPECT_DOUBLE_EQ(DNN_CONFIDENCE.load(), 0.99);
    EXPECT_DOUBLE_EQ(YUNET_CONFIDENCE.load(), 0.05);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A threshold is a score from 0 to 1: above 1 nothing counts, and at 0 or
// below every prior passes the suppression and the room fills with people
// who are not there. Only (0, 1] is taken.
TEST_F(ConfigFileTest, NeuralThresholdsOutsideZeroToOneAreRefusedWithTheirLine) {
    const struct {
        const char* value;
        bool taken;
    } cases[] = {{"80", false},  {"1.5", false}, {"1.0000001", false}, {"0", false}, {"-0.0", false},
                 {"-0.3", false}, {"1", true},   {"1.0", true},        {"0.01", true}, {"1e-9", true}};
    for (const auto& c : cases) {
        const struct {
            const char* key;
            const std::atomic<double>& value;
            double fallback;
            const char* fallback_text;
        } thresholds[] = {{"dnnConfidence", DNN_CONFIDENCE, 0.5, "0.5"},
                          {"yunetConfidence", YUNET_CONFIDENCE, 0.8, "0.8"},
                          {"personConfidence", PERSON_CONFIDENCE, 0.4, "0.4"}};
        for (const auto& t : thresholds) {
            const std::string key = t.key;
            SCOPED_TRACE(key + " " + c.value);
            write_file(CONFIG_FILE, "{\"" + key + "\": " + c.value + "}");
            const size_t before = log.lines().size();
            load_config();
            const double loaded = t.value.load();
            const double fallback = t.fallback;
            if (c.taken) {
                EXPECT_DOUBLE_EQ(loaded, std::stod(c.value));
                EXPECT_EQ(log.lines().size(), before) << log.text();
            } else {
                EXPECT_DOUBLE_EQ(loaded, fallback);
                ASSERT_EQ(log.lines().size(), before + 1) << log.text();
                EXPECT_EQ(log.lines().back(),
                          "警告: 設定ファイルの \"" + key + "\" の値が不正なため、既定値 " + t.fallback_text + " を使用します。");
            }
        }
    }
}

TEST_F(ConfigFileTest, ScreenLockKeysLoadCheckedAndAnOlderFileGainsThemAtTheNextSave) {
    struct Case {
        const char* text;
        bool arm;
        int grace;
        bool line;  // a line names the refused key
    };
    const Case cases[] = {
        {R"({"armOnScreenLock": true, "lockGraceSeconds": 0})", true, 0, false},
        {R"({"armOnScreenLock": true, "lockGraceSeconds": 300})", true, 300, false},
        {R"({"lockGraceSeconds": 301})", false, 30, true},
        {R"({"lockGraceSeconds": -1})", false, 30, true},
        {R"({"lockGraceSeconds": 5000000000})", false, 30, true},
        {R"({"lockGraceSeconds": 12.5})", false, 30, true},
        {R"({"armOnScreenLock": "yes", "lockGraceSeconds": 45})", false, 45, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        ARM_ON_SCREEN_LOCK = !c.arm;
        LOCK_GRACE_SEC = 7;
        write_file(CONFIG_FILE, c.text);
        load_config();
        EXPECT_EQ(ARM_ON_SCREEN_LOCK.load(), c.arm);
        EXPECT_EQ(LOCK_GRACE_SEC.load(), c.grace);
        EXPECT_EQ(log.contains("lockGraceSeconds") || log.contains("armOnScreenLock"), c.line) << log.text();
    }

    // The file of the version before the two keys: their defaults, nothing
    // written at load, both keys at the next save.
    const std::string current = kDefaultFile;
    const std::string tail = ",\n    \"armOnScreenLock\": false,\n    \"lockGraceSeconds\": 30,\n";
    const size_t at = current.find(tail);
    const size_t end = current.rfind("\n}");
    ASSERT_NE(at, std::string::npos);
    // Cut and joined rather than replace(): MinGW's GCC 12 at -O3 warns
    // (-Wrestrict) about the inlined replace here. The later keys go too.
    const std::string older = current.substr(0, at) + current.substr(end);
    write_file(CONFIG_FILE, older);
    ARM_ON_SCREEN_LOCK = true;
    LOCK_GRACE_SEC = 1;
    log.clear();
    load_config();
    EXPECT_FALSE(ARM_ON_SCREEN_LOCK.load());
    EXPECT_EQ(LOCK_GRACE_SEC.load(), 30);
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(read_file(CONFIG_FILE), older);
    save_config();
    EXPECT_EQ(read_file(CONFIG_FILE), written(kDefaultFile));
}

// The schedule's keys: checked one by one, the two times refused together
// when equal, the days written back sorted and once each; an older file loads
// the defaults (see the screen lock's keys above for the file without them).
TEST_F(ConfigFileTest, ScheduleKeysLoadChecked) {
    struct Case {
        const char* text;
        bool enabled;
        std::vector<int> days;
        const char* start;
        const char* end;
        const char* refused;  // the key a line names; "" for none
    };
    const std::vector<int> workdays{1, 2, 3, 4, 5};
    const Case cases[] = {
        {R"({"scheduleEnabled": true, "scheduleDays": [7, 1, 1], "scheduleStart": "22:00", "scheduleEnd": "06:00"})",
         true, {1, 7}, "22:00", "06:00", ""},
        {R"({"scheduleDays": []})", false, {}, "09:00", "18:00", ""},
        {R"({"scheduleDays": [0, 1]})", false, workdays, "09:00", "18:00", "scheduleDays"},
        {R"({"scheduleDays": [8]})", false, workdays, "09:00", "18:00", "scheduleDays"},
        {R"({"scheduleDays": [18446744073709551615]})", false, workdays, "09:00", "18:00", "scheduleDays"},
        {R"({"scheduleDays": [1.5]})", false, workdays, "09:00", "18:00", "scheduleDays"},
        {R"({"scheduleDays": "1-5"})", false, workdays, "09:00", "18:00", "scheduleDays"},
        {R"({"scheduleStart": "9:00"})", false, workdays, "09:00", "18:00", "scheduleStart"},
        {R"({"scheduleEnd": "24:00"})", false, workdays, "09:00", "18:00", "scheduleEnd"},
        {R"({"scheduleEnd": 1800})", false, workdays, "09:00", "18:00", "scheduleEnd"},
        {R"({"scheduleEnabled": 1})", false, workdays, "09:00", "18:00", "scheduleEnabled"},
        {R"({"scheduleStart": "07:30", "scheduleEnd": "07:30"})", false, workdays, "09:00", "18:00", "scheduleStart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        reset_settings_to_defaults();
        SCHEDULE_ENABLED = !c.enabled;
        write_file(CONFIG_FILE, c.text);
        load_config();
        EXPECT_EQ(SCHEDULE_ENABLED.load(), c.enabled);
        EXPECT_EQ(std::get<std::vector<int>>(find_setting("scheduleDays")->get()), c.days);
        EXPECT_EQ(SCHEDULE_START.get(), c.start);
        EXPECT_EQ(SCHEDULE_END.get(), c.end);
        if (*c.refused) {
            EXPECT_TRUE(log.contains(std::string("\"") + c.refused + "\"")) << log.text();
        } else {
            EXPECT_FALSE(log.contains("警告")) << log.text();
        }
    }
    write_file(CONFIG_FILE, R"({"scheduleDays": [6, 2, 6]})");
    load_config();
    save_config();
    EXPECT_NE(read_file(CONFIG_FILE).find(written("\"scheduleDays\": [\n        2,\n        6\n    ],")),
              std::string::npos);
}

TEST_F(ConfigFileTest, CorruptFilesAreBackedUpAndRewritten) {
    const char* corrupt[] = {"", "{\"scaleFactor\": 1.2,}", "// comment\n{}", "[1, 2]", "\"text\""};
    for (const char* text : corrupt) {
        SCOPED_TRACE(text);
        for (const auto& b : backups()) fs::remove(b);
        log.clear();
        reset_settings_to_defaults();
        write_file(CONFIG_FILE, text);
        load_config();
        const auto found = backups();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].string(), "config.json.1800000000.bak");
        EXPECT_EQ(read_file(found[0]), text) << "the backup holds the bad file byte for byte";
        EXPECT_EQ(read_file(CONFIG_FILE), written(kDefaultFile));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "設定ファイル(config.json)が破損しています。バックアップを作成し、再生成します。",
                                   "設定を保存しました。"}));
    }
}

TEST_F(ConfigFileTest, TwoCorruptStartsInOneSecondKeepBothBackups) {
    write_file(CONFIG_FILE, "{broken");
    load_config();
    write_file(CONFIG_FILE, "{broken again");
    load_config();
    const auto found = backups();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(read_file("config.json.1800000000.bak"), "{broken");
    EXPECT_EQ(read_file("config.json.1800000000.2.bak"), "{broken again");
}

TEST_F(ConfigFileTest, SaveWritesRoundedNumbersAndEscapesAndRoundTrips) {
    FACE_SCALE_FACTOR = 1.15;
    CONFIRMATION_TIME_SEC = 3.0;
    DISCORD_WEBHOOK_URL.set("https://example.invalid/api/webhooks/1/ab");
    CAMERA_RESOLUTION.set("カメラ\"x\"\\");
    DETECTION_MODEL.set("DNN \xF0\x9F\x98\x80");  // beyond the BMP: a surrogate pair
    save_config();
    const std::string text = read_file(CONFIG_FILE);
    EXPECT_NE(text.find("\"scaleFactor\": 1.15,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"confirmationTime\": 3.0,"), std::string::npos);
    EXPECT_NE(text.find("\"discordWebhookUrl\": \"https://example.invalid/api/webhooks/1/ab\","), std::string::npos)
        << "the solidus is not escaped";
    EXPECT_NE(text.find(R"("cameraResolution": "\u30ab\u30e1\u30e9\"x\"\\",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("detectionModel": "DNN \ud83d\ude00",)"), std::string::npos) << text;
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << "the file is pure ASCII";

    const SettingsSnapshot saved = snapshot_settings();
    reset_settings_to_defaults();
    load_config();
    EXPECT_EQ(snapshot_settings(), saved);
}

#ifndef _WIN32
unsigned mode_of(const char* path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

// config.json holds the webhook's token: created, saved and backed up for its
// owner alone, and tightened at start when others could read it. (POSIX modes;
// on Windows the file lives in the user's own profile under its ACLs.)
TEST_F(ConfigFileTest, TheFileAndItsBackupsAreTheOwnersAlone) {
    ::umask(022);
    load_config();
    EXPECT_EQ(mode_of(CONFIG_FILE), 0600u) << "created";
    save_config();
    EXPECT_EQ(mode_of(CONFIG_FILE), 0600u) << "saved";

    struct Row {
        unsigned before, after;
        bool line;
    };
    for (const Row& row : {Row{0644, 0600, true}, Row{0666, 0600, true}, Row{0640, 0600, true}, Row{0444, 0400, true},
                           Row{0600, 0600, false}, Row{0400, 0400, false}}) {
        SCOPED_TRACE(row.before);
        fs::permissions(CONFIG_FILE, static_cast<fs::perms>(row.before), fs::perm_options::replace);
        log.clear();
        make_config_file_private();
        EXPECT_EQ(mode_of(CONFIG_FILE), row.after);
        EXPECT_EQ(log.contains("所有者だけが読み書きできるように変更しました。"), row.line) << log.text();
    }

    fs::permissions(CONFIG_FILE, static_cast<fs::perms>(0644), fs::perm_options::replace);
    write_file(CONFIG_FILE, "{broken");
    make_config_file_private();
    load_config();
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(mode_of(backups()[0].string().c_str()), 0600u) << "the backup of a corrupt file";
    EXPECT_EQ(mode_of(CONFIG_FILE), 0600u) << "rewritten";
}
#endif

TEST_F(ConfigFileTest, FailedSaveKeepsTheOldFileAndMemory) {
    write_file(CONFIG_FILE, kDefaultFile);
    fs::permissions(CONFIG_FILE, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    FACE_MIN_SIZE = 55;
    save_config();
    EXPECT_EQ(read_file(CONFIG_FILE), kDefaultFile);
    EXPECT_EQ(FACE_MIN_SIZE.load(), 55);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("設定ファイルの保存中にエラーが発生しました: ", 0), 0u) << log.text();
    EXPECT_FALSE(fs::exists("config.json.tmp"));

    // A folder in the file's place: the rename fails, nothing is left behind.
    fs::permissions(CONFIG_FILE, fs::perms::owner_all);
    fs::remove(CONFIG_FILE);
    fs::create_directory(CONFIG_FILE);
    log.clear();
    save_config();
    EXPECT_TRUE(fs::is_directory(CONFIG_FILE));
    EXPECT_FALSE(fs::exists("config.json.tmp"));
    EXPECT_TRUE(log.contains("設定ファイルの保存中にエラーが発生しました: "));
}

// The save fails where the temporary file is written or synced, as on a full
// disk or a failing one (the system's real calls are made, then reported as
// failed): the old file stays whole, nothing is left behind, and the next save
// that works goes through.
TEST_F(ConfigFileTest, ASaveThatFailsToWriteOrSyncKeepsTheOldFile) {
    for (const SaveFault fault : {SaveFault::Write, SaveFault::Sync}) {
        SCOPED_TRACE(fault == SaveFault::Write ? "write" : "sync");
        write_file(CONFIG_FILE, kDefaultFile);
        FACE_MIN_SIZE = 55;
        log.clear();
        inject_save_fault_for_tests(fault);
        save_config();
        inject_save_fault_for_tests(SaveFault::None);
        EXPECT_EQ(read_file(CONFIG_FILE), kDefaultFile);
        EXPECT_EQ(FACE_MIN_SIZE.load(), 55);
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_EQ(log.lines()[0].rfind("設定ファイルの保存中にエラーが発生しました: ", 0), 0u) << log.text();
        EXPECT_FALSE(fs::exists("config.json.tmp"));

        log.clear();
        save_config();
        EXPECT_EQ(log.lines(), std::vector<std::string>{"設定を保存しました。"});
        EXPECT_NE(read_file(CONFIG_FILE).find("\"minSize\": 55,"), std::string::npos);
        FACE_MIN_SIZE = 30;
    }
}

// The replace refused for a moment (a scanner holding the new file open, on
// Windows) goes through when tried again; refused for longer, the old file
// stays whole with the save's error line, and no temporary file is left.
TEST_F(ConfigFileTest, AReplaceRefusedForAMomentIsTriedAgain) {
    struct Row {
        int refusals;
        bool saved;
    };
    for (const Row row : {Row{3, true}, Row{1000, false}}) {
        SCOPED_TRACE(row.refusals);
        write_file(CONFIG_FILE, kDefaultFile);
        FACE_MIN_SIZE = 55;
        log.clear();
        fail_renames_for_tests(row.refusals);
        save_config();
        fail_renames_for_tests(0);
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        if (row.saved) {
            EXPECT_EQ(log.lines()[0], "設定を保存しました。");
            EXPECT_NE(read_file(CONFIG_FILE).find("\"minSize\": 55,"), std::string::npos);
        } else {
            EXPECT_EQ(log.lines()[0].rfind("設定ファイルの保存中にエラーが発生しました: ", 0), 0u) << log.text();
            EXPECT_EQ(read_file(CONFIG_FILE), kDefaultFile);
        }
        EXPECT_FALSE(fs::exists("config.json.tmp"));
        FACE_MIN_SIZE = 30;
    }
}

#ifndef _WIN32
// Something stands at the temporary name: a link to another file, a dangling
// link, a stale temporary file that others may read. The save removes it and
// writes a new file of its own: the link's target is neither written nor
// changed in mode, and config.json ends up a regular file of its owner's.
TEST_F(ConfigFileTest, ALinkOrStaleFileAtTheTemporaryNameIsNotFollowed) {
    enum class Stands { LinkToFile, DanglingLink, StaleFile };
    for (const Stands stands : {Stands::LinkToFile, Stands::DanglingLink, Stands::StaleFile}) {
        SCOPED_TRACE(static_cast<int>(stands));
        write_file(CONFIG_FILE, kDefaultFile);
        write_file("target", "keep");
        fs::permissions("target", static_cast<fs::perms>(0644), fs::perm_options::replace);
        switch (stands) {
            case Stands::LinkToFile:
                fs::create_symlink("target", "config.json.tmp");
                break;
            case Stands::DanglingLink:
                fs::create_symlink("nowhere", "config.json.tmp");
                break;
            case Stands::StaleFile:
                write_file("config.json.tmp", "stale");
                fs::permissions("config.json.tmp", static_cast<fs::perms>(0644), fs::perm_options::replace);
                break;
        }
        FACE_MIN_SIZE = 55;
        log.clear();
        save_config();
        FACE_MIN_SIZE = 30;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"設定を保存しました。"});
        EXPECT_EQ(read_file("target"), "keep");
        EXPECT_EQ(mode_of("target"), 0644u);
        EXPECT_FALSE(fs::exists(fs::symlink_status("nowhere")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(CONFIG_FILE)));
        EXPECT_EQ(mode_of(CONFIG_FILE), 0600u);
        EXPECT_NE(read_file(CONFIG_FILE).find("\"minSize\": 55,"), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::symlink_status("config.json.tmp")));
    }
}
#endif

}  // namespace
}  // namespace kw
