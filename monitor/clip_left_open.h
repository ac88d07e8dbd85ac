#pragma once
// The clip being written, noted in a small file beside config.json from the
// moment it opens until it is handed on or released. A start after an end
// the program had no say in (a kill, the out-of-memory killer, a power cut)
// finds the note and sends what reached the disk of that one clip; clips kept
// earlier in the working folder are never sent again.

#include <filesystem>
#include <string>

namespace kw {

inline constexpr const char* OPEN_CLIP_FILE = "kestrelwatch.clip";

// Notes the clip `clip_name` (a plain name in the working folder) with its
// number; a note that cannot be written is a line, and the recording goes on.
void note_open_clip(const std::string& clip_name, int chunk_number,
                    const std::filesystem::path& note = OPEN_CLIP_FILE);
// The clip is handed on or released: the note goes.
void clear_open_clip_note(const std::filesystem::path& note = OPEN_CLIP_FILE);

// At start, with the outbox installed: the clip a note names, when it is still
// in the working folder, is cut after its last whole fragment and queued as
// its recording's clip #N under its own name (or kept, with a line, when it
// cannot be sent or nothing of it plays). A note that names anything but a
// plain clip name in the working folder is dropped with a line; nothing else
// is read, sent or removed. The note is removed in every case.
void send_clip_left_open(const std::filesystem::path& note = OPEN_CLIP_FILE);

}  // namespace kw
