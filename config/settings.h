#pragma once
// The twenty live settings. Every thread reads them; each value is read and
// written whole (atomics; the texts through SharedString).

#include "core/runtime_state.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kw {

inline std::atomic<double> FACE_SCALE_FACTOR{1.1};
inline std::atomic<int> FACE_MIN_NEIGHBORS{3};
inline std::atomic<int> FACE_MIN_SIZE{30};
inline std::atomic<double> DETECTION_INTERVAL_SEC{0.5};
inline std::atomic<double> CONFIRMATION_TIME_SEC{2.0};
inline SharedString DISCORD_WEBHOOK_URL{""};
inline SharedString CAMERA_RESOLUTION{"auto"};
inline SharedString DETECTION_MODEL{"Haar"};
inline std::atomic<double> DNN_CONFIDENCE{0.5};
inline std::atomic<double> YUNET_CONFIDENCE{0.8};
// The person detector's threshold (the "People" model).
inline std::atomic<double> PERSON_CONFIDENCE{0.4};
inline std::atomic<int> NOTIFICATION_COOLDOWN_SEC{300};
inline std::atomic<int> CAMERA_INDEX{0};
inline std::atomic<bool> USE_MOTION_DETECTION{true};
// Absence mode while the session is locked, and how long an arrival seen then
// is held for an unlock (seconds, 0 to LOCK_GRACE_MAX_SEC).
inline std::atomic<bool> ARM_ON_SCREEN_LOCK{false};
inline std::atomic<int> LOCK_GRACE_SEC{30};
inline constexpr int LOCK_GRACE_MAX_SEC = 300;
// Absence mode on a weekly timetable: the days its hours begin on (bit d-1
// for ISO weekday d, 1 Monday ... 7 Sunday) and the local times "HH:MM" they
// start and end (an end earlier than the start runs into the next day; the
// two are never equal).
inline std::atomic<bool> SCHEDULE_ENABLED{false};
inline std::atomic<int> SCHEDULE_DAYS{0b0011111};
inline SharedString SCHEDULE_START{"09:00"};
inline SharedString SCHEDULE_END{"18:00"};

// `url` without the blanks a copy from a browser or a chat carries around it:
// spaces, tabs, line ends, and the no-break, ideographic and zero-width spaces
// and the byte-order mark. Nothing inside it is touched.
std::string trimmed_webhook_url(std::string_view url);

inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr int DETECTION_HISTORY_SIZE = 5;

// JSON type of a setting in config.json; DayList: an array of ISO weekday
// numbers.
enum class SettingType { Number, Integer, String, Boolean, DayList };

// A setting's value: double for Number, int for Integer, std::string, bool,
// and the sorted weekday numbers of a DayList.
using SettingValue = std::variant<double, int, std::string, bool, std::vector<int>>;

struct SettingInfo {
    std::string_view key;  // member name in config.json
    SettingType type;
    SettingValue default_value;
    SettingValue (*get)();
    void (*set)(const SettingValue&);
};

inline constexpr size_t SETTINGS_COUNT = 20;

// The settings in file order. Load, save, backup and restore walk it.
const std::array<SettingInfo, SETTINGS_COUNT>& settings_table();

// Looks a setting up by its config.json key; nullptr when unknown.
const SettingInfo* find_setting(std::string_view key);

// All the values at one moment, in table order.
using SettingsSnapshot = std::array<SettingValue, SETTINGS_COUNT>;
SettingsSnapshot snapshot_settings();
void restore_settings(const SettingsSnapshot& snapshot);
void reset_settings_to_defaults();

}  // namespace kw
