/*
 * Builds the tray tooltip in two steps: current_tray_status copies the shared atomics and the
 * clock into a plain TrayStatus, and tray_tooltip words that copy. The wording therefore depends
 * on its argument alone, without touching shared state.
 */
#include "app/tray_status.h"

#include "core/platform.h"

#include <cmath>

namespace kw {
namespace {

std::string mode_words(Mode mode) {
    switch (mode) {
        case Mode::Absence: return "不在監視中";
        case Mode::Change: return "人数変化監視中";
        case Mode::None: break;
    }
    return "停止中";
}

std::string owner_words(ModeOwner owner) {
    switch (owner) {
        case ModeOwner::Lock: return "画面ロック";
        case ModeOwner::Schedule: return "スケジュール";
        case ModeOwner::User: break;
    }
    return "";
}

// Minutes appear only from 60 up, with seconds then padded to two digits: 59 gives "59秒", 65 gives
// "1分05秒". Negative input counts as 0.
std::string time_left(long long seconds) {
    if (seconds < 0) seconds = 0;
    const long long minutes = seconds / 60;
    const long long rest = seconds % 60;
    if (minutes == 0) return std::to_string(rest) + "秒";
    return std::to_string(minutes) + "分" + (rest < 10 ? "0" : "") + std::to_string(rest) + "秒";
}

}  // namespace

std::string tray_tooltip(const TrayStatus& status) {
    std::string text = "監視アプリ (" + mode_words(status.mode);
    // The user's own choice has empty owner words, so it is skipped here to avoid a dangling
    // colon.
    if (status.mode != Mode::None && status.owner != ModeOwner::User) text += ": " + owner_words(status.owner);
    text += ")";
    if (status.recording) text += "\n録画中 (残り " + time_left(status.recording_seconds_left) + ")";
    if (status.camera_lost) text += "\nカメラ異常: 映像を取得できません";
    if (status.webhook_refused) text += "\nDiscordに送信できません: Webhook URLを確認してください";
    return text;
}

TrayStatus current_tray_status() {
    const RuntimeState& s = state();
    TrayStatus status;
    status.mode = s.selected_mode.load();
    // The lock wins when both flags are set.
    status.owner = s.mode_from_lock.load()       ? ModeOwner::Lock
                   : s.mode_from_schedule.load() ? ModeOwner::Schedule
                                                 : ModeOwner::User;
    // Acquire keeps the end time's load below from moving ahead of this one.
    status.recording = s.is_recording.load(std::memory_order_acquire);
    if (status.recording) {
        const double left = s.recording_end_time.load(std::memory_order_acquire) - clock().monotonic();
        // Rounding up shows 0.2 s left as 1.
        status.recording_seconds_left = left > 0 ? static_cast<long long>(std::ceil(left)) : 0;
    }
    status.camera_lost = s.camera_lost.load();
    status.webhook_refused = s.webhook_refused.load();
    return status;
}

}  // namespace kw
