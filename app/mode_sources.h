#pragma once
// Who wants the mode: the user (the tray menu, the resume of the user's own
// mode), the screen lock and the weekly schedule. One small record beside the
// mode itself, and the one rule that joins them: absence mode is on while the
// lock or the schedule wants it, and a mode the user chose outranks both (the
// lock and the schedule never turn it off, and the user's 監視停止 ends what
// they had turned on).

#include "core/runtime_state.h"

namespace kw {

enum class ModeSource { User, Lock, Schedule };

struct ModeRecord {
    Mode mode = Mode::None;
    bool by_lock = false;      // the lock wants absence mode (and the user did not choose)
    bool by_schedule = false;  // the schedule wants absence mode (and the user did not choose)
    // A mode on that neither the lock nor the schedule holds is the user's.
    bool by_user() const { return mode != Mode::None && !by_lock && !by_schedule; }
    bool operator==(const ModeRecord& other) const {
        return mode == other.mode && by_lock == other.by_lock && by_schedule == other.by_schedule;
    }
};

// The record after `source` asks for `mode`. The user: exactly that mode,
// theirs alone (Mode::None clears every want). The lock or the schedule:
// Mode::Absence adds its want, Mode::None withdraws it (absence mode stays on
// while the other still wants it); both change nothing while the user's mode
// is on. Other modes from them are taken as Mode::Absence.
ModeRecord request_mode(const ModeRecord& record, ModeSource source, Mode mode);

// The record as the run-time state holds it now, and stored back (the wants
// before the mode, so that a thread that sees the mode sees who wants it).
ModeRecord current_mode_record();
void store_mode_record(const ModeRecord& record);

}  // namespace kw
