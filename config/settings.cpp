#include "config/settings.h"

#include "core/schedule.h"

namespace kw {
namespace {

// The blanks trimmed_webhook_url removes, in UTF-8.
constexpr std::string_view BLANKS[] = {" ",
                                       "\t",
                                       "\r",
                                       "\n",
                                       "\v",
                                       "\f",
                                       "\xC2\xA0",       // U+00A0 no-break space
                                       "\xE3\x80\x80",   // U+3000 ideographic space
                                       "\xE2\x80\x8B",   // U+200B zero-width space
                                       "\xEF\xBB\xBF"};  // U+FEFF byte-order mark

void set_webhook_url(const SettingValue& v) {
    DISCORD_WEBHOOK_URL.set(trimmed_webhook_url(std::get<std::string>(v)));
}

template <auto& Var>
SettingValue get_atomic() {
    return SettingValue(Var.load());
}

template <auto& Var, class T>
void set_atomic(const SettingValue& v) {
    Var.store(std::get<T>(v));
}

template <auto& Var>
SettingValue get_string() {
    return SettingValue(Var.get());
}

template <auto& Var>
void set_string(const SettingValue& v) {
    Var.set(std::get<std::string>(v));
}

SettingValue get_schedule_days() { return SettingValue(day_numbers(SCHEDULE_DAYS.load())); }

void set_schedule_days(const SettingValue& v) { SCHEDULE_DAYS.store(day_bits(std::get<std::vector<int>>(v)).value_or(0)); }

const std::array<SettingInfo, SETTINGS_COUNT> kTable = {{
    {"scaleFactor", SettingType::Number, 1.1, get_atomic<FACE_SCALE_FACTOR>, set_atomic<FACE_SCALE_FACTOR, double>},
    {"minNeighbors", SettingType::Integer, 3, get_atomic<FACE_MIN_NEIGHBORS>, set_atomic<FACE_MIN_NEIGHBORS, int>},
    {"minSize", SettingType::Integer, 30, get_atomic<FACE_MIN_SIZE>, set_atomic<FACE_MIN_SIZE, int>},
    {"detectionInterval", SettingType::Number, 0.5, get_atomic<DETECTION_INTERVAL_SEC>,
     set_atomic<DETECTION_INTERVAL_SEC, double>},
    {"confirmationTime", SettingType::Number, 2.0, get_atomic<CONFIRMATION_TIME_SEC>,
     set_atomic<CONFIRMATION_TIME_SEC, double>},
    {"discordWebhookUrl", SettingType::String, std::string(""), get_string<DISCORD_WEBHOOK_URL>, set_webhook_url},
    {"cameraResolution", SettingType::String, std::string("auto"), get_string<CAMERA_RESOLUTION>,
     set_string<CAMERA_RESOLUTION>},
    {"detectionModel", SettingType::String, std::string("Haar"), get_string<DETECTION_MODEL>,
     set_string<DETECTION_MODEL>},
    {"dnnConfidence", SettingType::Number, 0.5, get_atomic<DNN_CONFIDENCE>, set_atomic<DNN_CONFIDENCE, double>},
    {"yunetConfidence", SettingType::Number, 0.8, get_atomic<YUNET_CONFIDENCE>,
     set_atomic<YUNET_CONFIDENCE, double>},
    {"personConfidence", SettingType::Number, 0.4, get_atomic<PERSON_CONFIDENCE>,
     set_atomic<PERSON_CONFIDENCE, double>},
    {"notificationCooldown", SettingType::Integer, 300, get_atomic<NOTIFICATION_COOLDOWN_SEC>,
     set_atomic<NOTIFICATION_COOLDOWN_SEC, int>},
    {"cameraIndex", SettingType::Integer, 0, get_atomic<CAMERA_INDEX>, set_atomic<CAMERA_INDEX, int>},
    {"useMotionDetection", SettingType::Boolean, true, get_atomic<USE_MOTION_DETECTION>,
     set_atomic<USE_MOTION_DETECTION, bool>},
    {"armOnScreenLock", SettingType::Boolean, false, get_atomic<ARM_ON_SCREEN_LOCK>,
     set_atomic<ARM_ON_SCREEN_LOCK, bool>},
    {"lockGraceSeconds", SettingType::Integer, 30, get_atomic<LOCK_GRACE_SEC>, set_atomic<LOCK_GRACE_SEC, int>},
    {"scheduleEnabled", SettingType::Boolean, false, get_atomic<SCHEDULE_ENABLED>,
     set_atomic<SCHEDULE_ENABLED, bool>},
    {"scheduleDays", SettingType::DayList, std::vector<int>{1, 2, 3, 4, 5}, get_schedule_days, set_schedule_days},
    {"scheduleStart", SettingType::String, std::string("09:00"), get_string<SCHEDULE_START>,
     set_string<SCHEDULE_START>},
    {"scheduleEnd", SettingType::String, std::string("18:00"), get_string<SCHEDULE_END>, set_string<SCHEDULE_END>},
}};

}  // namespace

std::string trimmed_webhook_url(std::string_view url) {
    for (bool trimmed = true; trimmed && !url.empty();) {
        trimmed = false;
        for (std::string_view blank : BLANKS) {
            if (url.size() >= blank.size() && url.substr(0, blank.size()) == blank) {
                url.remove_prefix(blank.size());
                trimmed = true;
            }
            if (url.size() >= blank.size() && url.substr(url.size() - blank.size()) == blank) {
                url.remove_suffix(blank.size());
                trimmed = true;
            }
        }
    }
    return std::string(url);
}

const std::array<SettingInfo, SETTINGS_COUNT>& settings_table() { return kTable; }

const SettingInfo* find_setting(std::string_view key) {
    for (const SettingInfo& info : kTable) {
        if (info.key == key) return &info;
    }
    return nullptr;
}

SettingsSnapshot snapshot_settings() {
    SettingsSnapshot out;
    for (size_t i = 0; i < SETTINGS_COUNT; ++i) out[i] = kTable[i].get();
    return out;
}

void restore_settings(const SettingsSnapshot& snapshot) {
    for (size_t i = 0; i < SETTINGS_COUNT; ++i) kTable[i].set(snapshot[i]);
}

void reset_settings_to_defaults() {
    for (const SettingInfo& info : kTable) info.set(info.default_value);
}

}  // namespace kw
