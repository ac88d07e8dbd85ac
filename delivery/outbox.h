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
// What callers hand in (the posts, and the outbox the process uses) is in
// delivery/queued_posts.h; this file is the queue on disk (outbox.cpp) and its
// senders (outbox_sender.cpp).
//
// A message of the report lane sent more than LATE_AFTER_SEC after it was made
// gains the line "検知時刻: YYYY-MM-DD HH:MM:SS(再送)" (local time it was made).
//
// Every function is safe from any thread. Time is the installed clock's.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace kw {

enum class Lane { Reports = 0, Clips = 1 };

class Outbox {
public:
    static constexpr double LATE_AFTER_SEC = 30.0;
    // While no usable webhook URL is configured, how often a lane looks again.
    static constexpr double URL_RECHECK_SEC = 5.0;
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{2} << 30;  // 2 GiB

    // Opens (or creates) the outbox folder `dir`; refused clips go to its
    // parent folder. Commits the whole entries whose commit was refused, and
    // removes torn ones left by a crash, with a line (a clip found in one is
    // put back in the working directory). Only the outbox's own entries and
    // temporary entries are ever removed: anything else in the folder stays,
    // with one line naming it.
    explicit Outbox(std::filesystem::path dir = "outbox", std::uint64_t max_bytes = DEFAULT_MAX_BYTES);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // --- Putting posts in. Each returns false, with a line, when the entry
    // could not be written (a full disk, say); nothing is queued then. An
    // entry written whole whose commit is refused returns true: it stays on
    // disk, with a line, and goes out after the next start. ---

    // A message: `content` as posted (the text-only form without `jpeg`,
    // multipart with it as "snapshot.jpg"). `late_line`: add the 検知時刻 line
    // when it goes out late (reports and camera posts).
    bool enqueue_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, bool late_line);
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

private:
    struct Entry {
        std::string name;  // folder name in the outbox
        std::uint64_t bytes = 0;
        bool clip = false;
        std::string clip_file;  // the clip's own file name
        // A held report: not sent before this monotonic time (0: at once).
        double due = 0.0;
    };
    struct LaneState {
        std::deque<Entry> queue;
        double next_attempt = 0.0;
        int failures = 0;
        bool url_wait_said = false;
        std::string in_flight;  // the entry being posted, never deleted by the size bound
        bool wake = false;
        bool sender_started = false;
        Counts counts;
    };
    enum class SendResult { Delivered, Retry, GiveUp, Broken };

    void scan();
    // Renames the whole entry at `temp` into place and queues it; false, with
    // a line, when the rename is still refused after its retries (the entry
    // stays at `temp` for the next start).
    bool commit_entry(Lane lane, const std::filesystem::path& temp, Entry entry);
    bool write_message(Lane lane, const std::string& content, const std::optional<std::string>& jpeg, bool late_line,
                       std::optional<double> hold_seconds);
    std::string next_name(Lane lane);
    void enforce_size_bound();  // mutex_ held
    SendResult send(Lane lane, const Entry& entry, const std::string& url, std::optional<double>& server_wait);
    void finish(Lane lane, const Entry& entry, SendResult result);
    void run_sender(Lane lane);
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
};

// The report's last line when sent late: "検知時刻: YYYY-MM-DD HH:MM:SS(再送)".
// Used by the sender; public for tests.
std::string late_line_for(double made_at);
// The line a held report always carries: "検知時刻: YYYY-MM-DD HH:MM:SS".
std::string detection_time_line_for(double made_at);

}  // namespace kw
