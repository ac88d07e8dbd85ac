#include "monitor/recording_commands.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/runtime_state.h"
#include "config/settings.h"
#include "delivery/queued_posts.h"

#include <string>

namespace kw {

void toggle_recording() {
    if (state().is_recording.load(std::memory_order_acquire)) {
        // The recorder ends the open clip at its next frame, as a total end.
        state().recording_end_time.store(clock().monotonic(), std::memory_order_release);
        notify_status_changed();
        print("手動で録画を停止します...");
        dialogs().show_info("録画停止", "現在のクリップが完了次第、録画を停止します。");
        return;
    }
    prompt_for_recording();
}

void prompt_for_recording() {
    if (state().is_recording.load(std::memory_order_acquire)) {
        dialogs().show_info("情報", "現在、録画中です。");
        return;
    }
    if (DISCORD_WEBHOOK_URL.get().empty()) {
        dialogs().show_error("設定エラー",
                             "録画クリップを送信するために、設定画面でDiscord Webhook URLを設定してください。");
        return;
    }
    const std::optional<int> answer = dialogs().ask_integer("録画時間", "何分間録画しますか？ (1-60分)", 1, 1, 60);
    if (!answer || *answer < 1 || *answer > 60) return;
    const int minutes = *answer;

    const std::string duration = std::to_string(minutes);
    // The start post takes its place on the clip lane before the recording
    // starts, so no clip and no end post can go ahead of it, whether or not
    // the box below is ever closed; the UI never waits for it.
    queue_clip_lane_message_from_ui("▶️ **手動録画を" + duration + "分間開始します...**");

    // The end time must be visible no later than the flag: the recorder reads
    // it only after it has seen the flag set.
    state().recording_end_time.store(clock().monotonic() + minutes * 60.0, std::memory_order_release);
    state().is_recording.store(true, std::memory_order_release);
    wake_waiting_threads();
    notify_status_changed();

    dialogs().show_info("録画開始",
                        duration + "分間の録画を開始します。\n30秒ごとにDiscordへクリップが送信されます。");
}

}  // namespace kw
