/*
 * Decides the mode when the user, the lock or the schedule asks for one, and moves the result
 * between a ModeRecord and the run-time state.
 */
#include "app/mode_sources.h"

namespace kw {

ModeRecord request_mode(const ModeRecord& record, ModeSource source, Mode mode) {
    if (source == ModeSource::User) return ModeRecord{mode, false, false};
    if (record.by_user()) return record;
    ModeRecord out = record;
    // With both wants set, None from the lock clears only by_lock, so Absence stays on for the
    // schedule.
    bool& want = source == ModeSource::Lock ? out.by_lock : out.by_schedule;
    want = mode != Mode::None;
    out.mode = out.by_lock || out.by_schedule ? Mode::Absence : Mode::None;
    return out;
}

ModeRecord current_mode_record() {
    const RuntimeState& s = state();
    ModeRecord record;
    record.mode = s.selected_mode.load();
    // A want counts only while a mode is on.
    record.by_lock = s.mode_from_lock.load() && record.mode != Mode::None;
    record.by_schedule = s.mode_from_schedule.load() && record.mode != Mode::None;
    return record;
}

void store_mode_record(const ModeRecord& record) {
    RuntimeState& s = state();
    s.mode_from_lock = record.by_lock;
    s.mode_from_schedule = record.by_schedule;
    s.selected_mode = record.mode;
}

}  // namespace kw
