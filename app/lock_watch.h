#pragma once
// Absence mode armed by the screen lock (ARM_ON_SCREEN_LOCK): the session's
// lock turns it on when no mode is on, its unlock turns off the mode the lock
// turned on, and an arrival held for LOCK_GRACE_SEC is withdrawn by an unlock
// within that time. A mode the user chose is never changed here. Every
// function runs on the UI thread.

#include "app/session_state.h"
#include "app/tray_menu.h"

namespace kw {

// "画面ロックのため不在監視を開始しました。"
extern const char* const LOCK_ARMED_MESSAGE;
// "画面ロックが解除されたため、不在監視を停止しました。"
extern const char* const LOCK_DISARMED_MESSAGE;
// Posted when the setting is switched off while the lock's mode is on.
extern const char* const LOCK_SETTING_OFF_MESSAGE;

// The program's mode observer: the state file follows the mode and who turned
// it on; the channel hears when the user stops watching (the lock's own
// changes say why themselves).
void follow_mode_change(Mode before, Mode after, ModeSource source);

// The source's callback: at a lock, arms absence mode (when the setting is on
// and no mode is on) and tells the channel; while the settings window is open
// (it keeps the camera from the monitoring loop), the window first closes as
// キャンセル would and the arming follows its close, unless an unlock came
// first. At an unlock, withdraws the held
// arrivals whose time has not come and turns the lock's mode off, telling the
// channel why.
void on_session_lock_change(bool locked);

// After the settings were applied: the setting switched off turns the lock's
// mode off; switched on while locked, it arms.
void on_lock_setting_applied();

// At start, after the mode of an earlier run was looked at: `saved` is what
// the state file held. A mode the lock had turned on comes back only while the
// session is still locked, the schedule's only inside its hours (else it stays
// off and the channel hears so), the user's always; an
// unlocked session withdraws the held arrivals whose time has not come; a
// locked one with the setting on and no mode arms. Then listens to the
// installed source.
void start_lock_watch(const SavedSession& saved);

}  // namespace kw
