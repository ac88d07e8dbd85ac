#include "config/config_file.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/private_file.h"
#include "core/schedule.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace kw {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

ordered_json to_json(const SettingValue& value) {
    return std::visit([](const auto& v) { return ordered_json(v); }, value);
}

std::string describe(const SettingValue& value) {
    return to_json(value).dump(-1, ' ', true);
}

// The value a setting takes from `j`, or nullopt when `j` has the wrong type or
// a value the detectors cannot work with (checked before narrowing).
std::optional<SettingValue> checked_value(const SettingInfo& info, const ordered_json& j) {
    const std::string_view key = info.key;
    switch (info.type) {
        case SettingType::Number: {
            if (!j.is_number()) return std::nullopt;
            const double v = j.get<double>();
            if (!std::isfinite(v)) return std::nullopt;
            if (key == "scaleFactor" && !(v > 1.0)) return std::nullopt;
            if ((key == "detectionInterval" || key == "confirmationTime") && v < 0) return std::nullopt;
            // A detector's score threshold: above 1 nothing counts, at 0 or
            // below every candidate box does.
            if ((key == "dnnConfidence" || key == "yunetConfidence" || key == "personConfidence") &&
                !(v > 0.0 && v <= 1.0)) {
                return std::nullopt;
            }
            return SettingValue(v);
        }
        case SettingType::Integer: {
            if (!j.is_number_integer()) return std::nullopt;
            long long v = 0;
            if (j.is_number_unsigned()) {
                const auto u = j.get<unsigned long long>();
                if (u > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
                v = static_cast<long long>(u);
            } else {
                v = j.get<long long>();
            }
            if (v < INT_MIN || v > INT_MAX) return std::nullopt;
            if (key != "cameraIndex" && v < 0) return std::nullopt;
            if (key == "lockGraceSeconds" && v > LOCK_GRACE_MAX_SEC) return std::nullopt;
            return SettingValue(static_cast<int>(v));
        }
        case SettingType::String:
            if (!j.is_string()) return std::nullopt;
            if ((key == "scheduleStart" || key == "scheduleEnd") && !parse_clock_time(j.get<std::string>())) {
                return std::nullopt;
            }
            return SettingValue(j.get<std::string>());
        case SettingType::DayList: {
            if (!j.is_array()) return std::nullopt;
            std::vector<int> days;
            for (const ordered_json& d : j) {
                if (!d.is_number_integer()) return std::nullopt;
                long long v = 8;  // out of range unless read below
                if (d.is_number_unsigned()) {
                    if (d.get<unsigned long long>() <= 7) v = static_cast<long long>(d.get<unsigned long long>());
                } else {
                    v = d.get<long long>();
                }
                if (v < 1 || v > 7) return std::nullopt;
                days.push_back(static_cast<int>(v));
            }
            // Sorted, each day once, as it is written back.
            return SettingValue(day_numbers(*day_bits(days)));
        }
        case SettingType::Boolean:
            if (!j.is_boolean()) return std::nullopt;
            return SettingValue(j.get<bool>());
    }
    return std::nullopt;
}

enum class ReadResult { Ok, Corrupt, Unreadable };

ReadResult read_config_file(ordered_json& out, std::string& error) {
    std::ifstream in(CONFIG_FILE, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return ReadResult::Unreadable;
    }
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    try {
        out = ordered_json::parse(text.str());
    } catch (const nlohmann::json::exception&) {
        return ReadResult::Corrupt;
    }
    return out.is_object() ? ReadResult::Ok : ReadResult::Corrupt;
}

void apply_file_values(const ordered_json& doc) {
    for (const SettingInfo& info : settings_table()) {
        const auto it = doc.find(std::string(info.key));
        if (it == doc.end()) {
            info.set(info.default_value);
            continue;
        }
        if (auto value = checked_value(info, *it)) {
            info.set(*value);
        } else {
            print("警告: 設定ファイルの \"" + std::string(info.key) + "\" の値が不正なため、既定値 " +
                  describe(info.default_value) + " を使用します。");
            info.set(info.default_value);
        }
    }
    // The hours need two different times: equal ones are refused together.
    if (SCHEDULE_START.get() == SCHEDULE_END.get()) {
        print("警告: 設定ファイルの \"scheduleStart\" と \"scheduleEnd\" が同じ時刻のため、既定値 \"09:00\" と "
              "\"18:00\" を使用します。");
        SCHEDULE_START.set("09:00");
        SCHEDULE_END.set("18:00");
    }
}


// The file's text, on the disk when this returns: every write, the sync and
// the close are checked, so a rename never puts an empty or short file in
// place of a whole one. The file holds the webhook's token: it is created new,
// its owner's alone, whatever stood at the temporary name before.
void write_file_to_disk(const std::string& path, const std::string& text) {
#ifdef _WIN32
    // CR LF line ends, as Windows editors expect.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    write_private_file(fs::path(path), crlf);
#else
    write_private_file(fs::path(path), text);
#endif
}

// Puts the file at `from` in place of `to` in one rename; a rename that
// Windows refuses for a moment (a scanner reading the new file) is tried again.
void replace_file(const std::string& from, const std::string& to) { rename_retrying(from, to); }

}  // namespace

std::string settings_to_json_text() {
    ordered_json doc = ordered_json::object();
    for (const SettingInfo& info : settings_table()) doc[std::string(info.key)] = to_json(info.get());
    return doc.dump(4, ' ', /*ensure_ascii=*/true);
}

std::string backup_file_name(long long epoch_seconds) {
    const std::string stem = std::string(CONFIG_FILE) + "." + std::to_string(epoch_seconds);
    std::string name = stem + ".bak";
    std::error_code ec;
    for (int n = 2; fs::exists(name, ec); ++n) name = stem + "." + std::to_string(n) + ".bak";
    return name;
}

void write_file_whole(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    try {
        write_file_to_disk(temp, text);
        replace_file(temp, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void save_config() {
    const std::string text = settings_to_json_text();
    const std::string temp = std::string(CONFIG_FILE) + ".tmp";
    try {
        std::error_code ec;
        // A file the user made read-only stays untouched, as an in-place write
        // would have failed on it.
        const auto st = fs::status(CONFIG_FILE, ec);
        if (!ec && fs::exists(st) &&
            (st.permissions() & fs::perms::owner_write) == fs::perms::none) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                    std::string(CONFIG_FILE));
        }
        write_file_to_disk(temp, text);
        replace_file(temp, CONFIG_FILE);
        print("設定を保存しました。");
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        print(std::string("設定ファイルの保存中にエラーが発生しました: ") + e.what());
    }
}

void make_config_file_private() {
#ifndef _WIN32
    std::error_code ec;
    const fs::file_status st = fs::status(CONFIG_FILE, ec);
    if (ec || !fs::is_regular_file(st)) return;
    const fs::perms others = fs::perms::group_all | fs::perms::others_all;
    if ((st.permissions() & others) == fs::perms::none) return;
    fs::permissions(CONFIG_FILE, others, fs::perm_options::remove, ec);
    if (ec) {
        print("警告: 設定ファイル(" + std::string(CONFIG_FILE) + ")を他のユーザーから読めないようにできませんでした: " +
              ec.message());
        return;
    }
    print("設定ファイル(" + std::string(CONFIG_FILE) +
          ")は他のユーザーからも読める状態だったため、所有者だけが読み書きできるように変更しました。");
#endif
}

void load_config() {
    // One rewrite of a corrupt file at most: a save that keeps failing must not loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        if (!fs::exists(CONFIG_FILE, ec)) save_config();

        ordered_json doc;
        std::string error;
        switch (read_config_file(doc, error)) {
            case ReadResult::Ok:
                apply_file_values(doc);
                return;
            case ReadResult::Unreadable:
                print("エラー: 設定ファイル(" + std::string(CONFIG_FILE) +
                      ")を読み込めませんでした。現在の値で続行します: " + error);
                return;
            case ReadResult::Corrupt:
                break;
        }
        print("設定ファイル(" + std::string(CONFIG_FILE) +
              ")が破損しています。バックアップを作成し、再生成します。");
        const long long epoch = static_cast<long long>(std::floor(clock().now()));
        const std::string backup = backup_file_name(epoch);
        fs::rename(CONFIG_FILE, backup, ec);
        if (ec) {
            print("エラー: 設定ファイルのバックアップに失敗しました: " + ec.message());
            return;
        }
        save_config();
    }
    print("エラー: 再生成した設定ファイルを読み込めませんでした。現在の値で続行します。");
}

}  // namespace kw
