#include "app/session_state.h"

#include "config/config_file.h"
#include "core/log.h"
#include "core/platform.h"
#include "delivery/queued_posts.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kw {
namespace {

namespace fs = std::filesystem;

// A notice goes through the outbox, like the reports of the monitoring loop:
// written to disk at once and sent by the outbox's sender, so an end right
// after it (the quit item) does not lose it; nobody waits for the post, not
// even without a working outbox (the caller is the UI thread).
void post_notice(const std::string& title, const std::string& message) {
    queue_notice_from_ui(title, message);
}

}  // namespace

std::string session_state_text(Mode mode, double last_alive, bool by_lock, bool by_schedule) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["mode"] = mode == Mode::None ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mode_name(mode));
    doc["last_alive"] = std::floor(last_alive);
    if (mode != Mode::None) {
        nlohmann::ordered_json sources = nlohmann::ordered_json::array();
        if (by_lock) sources.push_back("lock");
        if (by_schedule) sources.push_back("schedule");
        if (sources.empty()) sources.push_back("user");
        doc["sources"] = sources;
        // Read by the version before "sources".
        if (by_lock) doc["by_lock"] = true;
    }
    return doc.dump(2) + "\n";
}

SavedSession read_session_state(const std::string& path) {
    SavedSession saved;
    std::error_code ec;
    if (!fs::exists(path, ec)) return saved;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) {
        print("警告: 状態ファイル(" + path + ")を読み取れなかったため、監視モードは復元しません。");
        return saved;
    }
    if (const auto it = doc.find("mode"); it != doc.end() && it->is_string()) {
        const std::string mode = it->get<std::string>();
        if (mode == "absence") saved.mode = Mode::Absence;
        if (mode == "change") saved.mode = Mode::Change;
    }
    if (const auto it = doc.find("last_alive"); it != doc.end() && it->is_number()) {
        const double t = it->get<double>();
        if (std::isfinite(t) && t > 0) saved.last_alive = t;
    }
    // The file of the version before "sources" said "by_lock" for the lock.
    if (const auto it = doc.find("by_lock"); it != doc.end() && it->is_boolean()) saved.by_lock = it->get<bool>();
    if (const auto it = doc.find("sources"); it != doc.end() && it->is_array()) {
        saved.by_lock = false;
        for (const auto& source : *it) {
            if (source == "lock") saved.by_lock = true;
            if (source == "schedule") saved.by_schedule = true;
        }
    }
    if (saved.mode != Mode::Absence) saved.by_lock = saved.by_schedule = false;
    return saved;
}

void write_current_session_state() {
    const RuntimeState& s = state();
    const Mode mode = s.selected_mode.load();
    if (mode == Mode::None) return;
    write_session_state(mode, clock().now(), s.mode_from_lock.load(), s.mode_from_schedule.load());
}

void write_session_state(Mode mode, double last_alive, bool by_lock, bool by_schedule, const std::string& path) {
    try {
        write_file_whole(path, session_state_text(mode, last_alive, by_lock, by_schedule));
    } catch (const std::exception& e) {
        print(std::string("エラー: 状態ファイルを保存できませんでした: ") + e.what());
    }
}

void clear_session_state(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) print("エラー: 状態ファイルを削除できませんでした: " + ec.message());
}

std::string mode_title(Mode mode) {
    switch (mode) {
        case Mode::Absence: return "不在監視";
        case Mode::Change: return "人数変化監視";
        case Mode::None: break;
    }
    return "";
}

std::string resume_message(Mode mode, double from, double to) {
    const char* format = "%Y-%m-%d %H:%M:%S";
    const std::string from_text = from > 0 ? format_local_time(from, format) : std::string("不明");
    return "前回の予期しない終了のあと、" + mode_title(mode) + "を再開しました(停止していた時間: " + from_text + "〜" +
           format_local_time(to, format) + ")。";
}

void post_monitoring_resumed(const std::string& message) { post_notice("監視再開", message); }

void post_monitoring_stopped(const std::string& message) { post_notice("監視停止", message); }

void post_monitoring_started(const std::string& message) { post_notice("監視開始", message); }

}  // namespace kw
