#include "app/lock_watch.h"

#include "app/schedule_watch.h"
#include "app/tray_menu.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/session_lock.h"
#include "delivery/queued_posts.h"
#include "settings_ui/window_close.h"

namespace kw {

const char* const LOCK_ARMED_MESSAGE = "画面ロックのため不在監視を開始しました。";
const char* const LOCK_DISARMED_MESSAGE = "画面ロックが解除されたため、不在監視を停止しました。";
const char* const LOCK_SETTING_OFF_MESSAGE =
    "「画面ロック中は不在監視を行う」がオフになったため、画面ロックで開始した不在監視を停止しました。";

namespace {

// A lock came while the settings window was open; it arms once the window
// has gone.
bool g_arm_when_settings_closed = false;

// `close_settings` is false when the settings window closes by itself (its
// settings were just applied).
void arm(bool close_settings = true) {
    if (!ARM_ON_SCREEN_LOCK.load()) return;
    if (state().selected_mode.load() != Mode::None) {
        // The schedule's mode: the lock wants it too, so that its grace
        // applies to arrivals while locked. A mode the user chose stays theirs.
        set_mode(Mode::Absence, ModeSource::Lock);
        return;
    }
    if (state().is_settings_window_open.load()) {
        // The window holds the camera while it is open, and its user has gone
        // away: it closes as キャンセル would, and the room is watched from
        // then on. The channel hears of the watching only once it has begun.
        if (!g_arm_when_settings_closed && close_settings) {
            print("画面ロックを検出しました。設定画面を閉じてから(変更は保存しません)、不在監視を開始します。");
        }
        g_arm_when_settings_closed = true;
        if (close_settings) cancel_settings_window();
        return;
    }
    g_arm_when_settings_closed = false;
    print("画面ロックを検出しました。不在監視を開始します。");
    set_mode(Mode::Absence, ModeSource::Lock);
    post_monitoring_started(LOCK_ARMED_MESSAGE);
}

void on_settings_window_closed() {
    if (!g_arm_when_settings_closed) return;
    g_arm_when_settings_closed = false;
    // Unlocked meanwhile: the user is back, nothing to arm.
    if (!state().monitoring_active.load() || !session_lock().locked_now()) return;
    arm();
}

void disarm(const char* message) {
    if (!state().mode_from_lock.load() || state().selected_mode.load() == Mode::None) return;
    set_mode(Mode::None, ModeSource::Lock);
    if (state().selected_mode.load() != Mode::None) {
        print("スケジュールの時間内のため、不在監視を続けます。");
        return;
    }
    print(message);
    post_monitoring_stopped(message);
}

void withdraw_held() {
    const size_t withdrawn = withdraw_held_reports();
    if (withdrawn > 0) {
        print("画面ロックが解除されたため、保留中の到着通知(" + std::to_string(withdrawn) + "件)を取り消しました。");
    }
}

}  // namespace

void follow_mode_change(Mode before, Mode after, ModeSource source) {
    write_session_state(after, clock().now(), state().mode_from_lock.load(), state().mode_from_schedule.load());
    if (after == Mode::None && before != Mode::None && source == ModeSource::User) post_monitoring_stopped();
}

void on_session_lock_change(bool locked) {
    if (!state().monitoring_active.load()) return;
    if (locked) {
        print("画面がロックされました。");
        arm();
        return;
    }
    print("画面ロックが解除されました。");
    g_arm_when_settings_closed = false;
    withdraw_held();
    disarm(LOCK_DISARMED_MESSAGE);
}

void on_lock_setting_applied() {
    if (!ARM_ON_SCREEN_LOCK.load()) {
        disarm(LOCK_SETTING_OFF_MESSAGE);
        return;
    }
    if (session_lock().locked_now()) arm(/*close_settings=*/false);
}

void start_lock_watch(const SavedSession& saved) {
    SessionLockSource& source = session_lock();
    const bool locked = source.available() && source.locked_now();
    if (saved.mode != Mode::None) {
        const bool by_user = !saved.by_lock && !saved.by_schedule;
        const bool keep_lock = saved.by_lock && locked && ARM_ON_SCREEN_LOCK.load();
        const bool keep_schedule = saved.by_schedule && schedule_span_now().has_value();
        if (!by_user && !keep_lock && !keep_schedule) {
            const char* message = saved.by_lock ? "前回の予期しない終了のあと、画面ロックが解除されていたため、"
                                                  "画面ロックで開始した不在監視は再開しませんでした。"
                                                : "前回の予期しない終了のあと、スケジュールの時間外になっていたため、"
                                                  "スケジュールで開始した不在監視は再開しませんでした。";
            print(message);
            clear_session_state();
            post_monitoring_stopped(message);
        } else {
            const std::string message = resume_message(saved.mode, saved.last_alive, clock().now());
            if (by_user) set_mode(saved.mode, ModeSource::User);
            if (keep_lock) set_mode(Mode::Absence, ModeSource::Lock);
            if (keep_schedule) set_mode(Mode::Absence, ModeSource::Schedule);
            print(message);
            post_monitoring_resumed(message);
        }
    }
    if (!locked) withdraw_held();
    g_arm_when_settings_closed = false;
    install_settings_closed_observer(on_settings_window_closed);
    source.set_on_change([](bool now_locked) { on_session_lock_change(now_locked); });
    if (locked) arm();
}

}  // namespace kw
