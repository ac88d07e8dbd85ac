#include "app/session_state.h"

#include "config/config_file.h"
#include "core/log.h"
#include "core/platform.h"
#include "discord/webhook.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace kw {
namespace {

namespace fs = std::filesystem;

// Never destroyed: notice threads use them up to their end, which may come
// after exit() has begun.
std::mutex& g_notice_mutex = *new std::mutex;
std::condition_variable& g_notice_cv = *new std::condition_variable;
int g_notices_running = 0;

void notice_finished() {
    {
        std::lock_guard lock(g_notice_mutex);
        --g_notices_running;
    }
    g_notice_cv.notify_all();
}

// A notice on a thread of its own, as the reports of the monitoring loop are
// posted; the process does not wait for it.
void post_in_background(std::string title, std::string message) {
    {
        std::lock_guard lock(g_notice_mutex);
        ++g_notices_running;
    }
    try {
        std::thread([title = std::move(title), message = std::move(message)] {
            report_failures("通知スレッドで例外が発生しました", [&] { send_notification(title, message); });
            notice_finished();
        }).detach();
    } catch (const std::exception& e) {
        notice_finished();
        print(std::string("エラー: 通知を送信できませんでした: ") + e.what());
    }
}

}  // namespace

std::string session_state_text(Mode mode, double last_alive) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["mode"] = mode == Mode::None ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mode_name(mode));
    doc["last_alive"] = std::floor(last_alive);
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
    return saved;
}

void write_session_state(Mode mode, double last_alive, const std::string& path) {
    try {
        write_file_whole(path, session_state_text(mode, last_alive));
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

void post_monitoring_resumed(const std::string& message) { post_in_background("監視再開", message); }

void post_monitoring_stopped() { post_in_background("監視停止", "監視を停止しました。"); }

bool wait_for_notices(double timeout_seconds) {
    std::unique_lock lock(g_notice_mutex);
    return g_notice_cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                [] { return g_notices_running == 0; });
}

}  // namespace kw
