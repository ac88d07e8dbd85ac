#pragma once
// The outbox: every post of the monitoring loop and the recorder is written to
// disk first and removed only once the server has taken it (a 2xx answer).
//
// Two lanes, each sent one post at a time in the order the posts were made, so
// that a report never waits behind a clip:
//   Lane::Reports  arrival and change reports, camera lost/back, and any other
//                  short message about the room (monitoring resumed/stopped);
//   Lane::Clips    the recording's start post, its clips and its end post.
//
// On disk: a folder "outbox/" (0700) in the working directory; each entry is a
// folder "r-NNNNNNNNNNNN" (reports) or "c-NNNNNNNNNNNN" (clips) holding
// entry.json and its attachment, all 0600. NNN... is a sequence number, so the
// names in order are the queue. An entry is built under ".tmp-" and its name
// (".tmp-r-NNN..."), synced, and renamed into place: only a renamed entry is
// sent. A rename that Windows refuses for a moment is tried again for a few
// seconds; one still refused leaves the whole entry under its temporary name,
// and the next start commits it. An entry holds the text
// and the file to post, never the webhook URL: a post goes to the URL that is
// configured when it is sent.
//
// Answers are judged as delivery/answer_verdict.h says: delivered, tried again
// after a wait, or given up at once with a line (a report is dropped, a clip's
// file goes back to the working directory). Waits are measured on the
// monotonic clock.
//
// A webhook that Discord refuses for good (deleted, its token refused, not
// allowed to post) is posted nothing more until the URL changes: messages
// wait in the outbox (across restarts, bounded only by the size bound), and
// clips go back to the working directory with their line instead of waiting.
// Such a refusal, and a forum channel's webhook, are told on the desktop
// (Tray::show_message) once each, at most MAX_REFUSAL_NOTICES times in the
// outbox's life.
//
// What callers hand in (the posts, and the outbox the process uses) is in
// delivery/queued_posts.h; this file is the queue on disk (outbox.cpp, and
// what a start finds in outbox_scan.cpp) and its senders (outbox_sender.cpp).
//
// A report of something seen sent more than LATE_AFTER_SEC after it was made
// gains the line "検知時刻: YYYY-MM-DD HH:MM:SS(再送)" (local time it was made);
// a notice about the watch itself (started, stopped, the camera) gains
// "発生時刻: YYYY-MM-DD HH:MM:SS(再送)" instead, never a detection time.
//
// A report made now matters more than one that waited: on the report lane,
// the reports made within the last FRESH_FOR_SEC go out first, oldest first,
// and those that waited longer follow in their order (their 検知時刻 line says
// when they happened). The clip lane keeps its order. Ages are measured on
// the monotonic clock; an entry found at start is as old as its wall-clock
// time says (never less than 0).
//
// Every function is safe from any thread. Time is the installed clock's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "discord/webhook_refusal.h"

namespace kw {

enum class Lane { Reports = 0, Clips = 1 };

class Outbox {
public:
    static constexpr double LATE_AFTER_SEC = 30.0;
    static constexpr double FRESH_FOR_SEC = 180.0;
    // While no usable webhook URL is configured, how often a lane looks again.
    static constexpr double URL_RECHECK_SEC = 5.0;
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{2} << 30;  // 2 GiB
    static constexpr int MAX_REFUSAL_NOTICES = 2;
    // Messages held in memory at most, when the disk takes none.
    static constexpr size_t MAX_IN_MEMORY = 100;

    // Opens (or creates) the outbox folder `dir`; refused clips go to its
    // parent folder. Commits the whole entries whose commit was refused, and
    // removes torn ones left by a crash, with a line (a clip found in one is
    // put back in the working directory). Only the outbox's own entries and
    // temporary entries are ever removed: anything else in the folder stays,
    // with one line naming it.
    explicit Outbox(std::filesystem::path dir = "outbox", std::uint64_t max_bytes = DEFAULT_MAX_BYTES);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // --- Putting posts in. A message whose entry cannot be written (a full
    // disk, say) is held in memory instead, with a line, and tried like the
    // others until it is delivered or the process ends; each returns false,
    // with a line, only when nothing was queued (a clip that could not move
    // in, or MAX_IN_MEMORY messages already held). An entry written whole
    // whose commit is refused returns true: it stays on disk, with a line,
    // and goes out after the next start. ---

    // A message: `content` as posted (the text-only form without `jpeg`,
    // multipart with it as "snapshot.jpg"). `late_line`: add the 検知時刻 line
    // when it goes out late (reports and camera posts). `flags`: Discord's
    // message flags it is posted with (0: none).
    bool enqueue_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, bool late_line,
                         int flags = 0);
    // A notice about the watch itself: as enqueue_message, and when it goes
    // out late it gains the "発生時刻: ...(再送)" line.
    bool enqueue_notice(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, int flags = 0);
    // A report held for `hold_seconds` on the report lane: other reports go
    // past it while it waits, withdraw_held() removes it before its time, and
    // it goes out with the line "検知時刻: ..." whenever it is sent. The hold
    // runs on the monotonic clock, so a wall clock set back or forward does
    // not move it. The entry also keeps the wall-clock end and the hold, the
    // only time that outlives a restart: a start that finds the end further
    // away than the hold itself (the clock was set back) holds it for the
    // hold from then, one whose end has passed sends it.
    bool enqueue_held_message(const std::string& content, const std::optional<std::string>& jpeg,
                              double hold_seconds);
    // Removes the held reports whose time has not come; how many it removed.
    size_t withdraw_held();

    // A finished clip file in the working directory, posted as
    // "**録画クリップ #{chunk_number}**" on the clip lane. The file moves into
    // the outbox; if that fails it stays where it is.
    bool enqueue_clip(const std::string& path, int chunk_number);

    // --- Sending. ---

    // Sends the lane's due entries, oldest first, until one fails or none is
    // left. Returns the monotonic time (Clock::monotonic) at which the lane
    // next has something due (+infinity when it is empty).
    double pump(Lane lane);
    // Starts one detached sender thread per lane (once). They run until the
    // process ends; the outbox must outlive them, so the program's outbox is
    // never destroyed.
    void start_senders();

    // --- Looking at it: for tests (the program only puts posts in). ---
    // Entries of a lane since this outbox was opened: queued here, delivered
    // (2xx), given up for good (refused, or broken on disk), deleted for room.
    struct Counts {
        size_t queued = 0, delivered = 0, given_up = 0, deleted_for_room = 0;
    };
    Counts counts(Lane lane) const;
    size_t pending(Lane lane) const;
    std::uint64_t stored_bytes() const;
    const std::filesystem::path& dir() const { return dir_; }
    // Waits (real time, at most `timeout_seconds`) until both lanes are empty.
    bool wait_until_empty(double timeout_seconds) const;
    // Waits (real time, at most `timeout_seconds`) until `lane` is empty; gives
    // up sooner once nothing of it can go out in that time (nothing under way,
    // and its next attempt falls after the bound, or the webhook is refused or
    // not set). True when the lane is empty.
    bool wait_until_sent(Lane lane, double timeout_seconds) const;

private:
    struct Entry {
        std::string name;  // folder name in the outbox
        std::uint64_t bytes = 0;
        bool clip = false;
        std::string clip_file;  // the clip's own file name
        // A held report: not sent before this monotonic time (0: at once).
        double due = 0.0;
        // When it was made, on the monotonic clock.
        double made = 0.0;
        // A message that could not be written (a full disk): its entry.json
        // text and snapshot, held in memory for the retries; nullptr for an
        // entry on disk.
        struct InMemory {
            std::string entry_text;
            std::optional<std::string> jpeg;
        };
        std::shared_ptr<const InMemory> memory;
    };
    struct LaneState {
        std::deque<Entry> queue;
        double next_attempt = 0.0;
        int failures = 0;
        bool url_wait_said = false;
        bool stop_said = false;  // the line about a refused webhook's stop
        std::string in_flight;  // the entry being posted, never deleted by the size bound
        bool wake = false;
        bool sender_started = false;
        Counts counts;
    };
    enum class SendResult { Delivered, Retry, GiveUp, Broken, Refused };

    void scan();
    // Renames the whole entry at `temp` into place and queues it; false, with
    // a line, when the rename is still refused after its retries (the entry
    // stays at `temp` for the next start).
    bool commit_entry(Lane lane, const std::filesystem::path& temp, Entry entry);
    bool write_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, bool late_line,
                       int flags, std::optional<double> hold_seconds, bool notice = false);
    // Queues `entry` (its `memory` set) without a file; false when
    // MAX_IN_MEMORY are held already.
    bool keep_in_memory(Lane lane, Entry entry);
    std::string next_name(Lane lane);
    void enforce_size_bound();  // mutex_ held
    SendResult send(Lane lane, const Entry& entry, const std::string& url, std::optional<double>& server_wait);
    void finish(Lane lane, const Entry& entry, SendResult result);
    // The entry of `queue` to send next (end(): none is due); mutex_ held.
    static std::deque<Entry>::iterator next_due(Lane lane, std::deque<Entry>& queue, double now);
    void run_sender(Lane lane);
    // While the configured webhook is refused for good: gives the lane's clips
    // back unposted and returns when to look again; nullopt when posting may go on.
    std::optional<double> hold_for_refusal(Lane lane);
    // The desktop notice of a refusal of `url`, once per refusal, at most
    // MAX_REFUSAL_NOTICES times.
    void tell_refusal(const std::string& url, WebhookRefusal refusal);
    LaneState& lane_state(Lane lane) { return lanes_[static_cast<int>(lane)]; }
    const LaneState& lane_state(Lane lane) const { return lanes_[static_cast<int>(lane)]; }

    std::filesystem::path dir_;
    std::filesystem::path work_dir_;
    std::uint64_t max_bytes_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    LaneState lanes_[2];
    std::uint64_t next_sequence_ = 1;
    std::uint64_t total_bytes_ = 0;
    std::atomic<int> refusal_notices_{0};
};

// The report's last line when sent late: "検知時刻: YYYY-MM-DD HH:MM:SS(再送)".
// Used by the sender; public for tests.
std::string late_line_for(double made_at);
// The line a held report always carries: "検知時刻: YYYY-MM-DD HH:MM:SS".
std::string detection_time_line_for(double made_at);
// A notice's last line when sent late: "発生時刻: YYYY-MM-DD HH:MM:SS(再送)".
std::string notice_late_line_for(double made_at);

}  // namespace kw
