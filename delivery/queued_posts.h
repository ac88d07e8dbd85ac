#pragma once
// The posts that the monitoring loop, the recorder and the application queue
// (text, snapshot, clip), their encoding, and the post at once that stands in
// for a missing or failing outbox.

#include "delivery/outbox.h"
#include "discord/http_post.h"

#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace kw {

// The process's outbox: nullptr until one is installed (start-up installs one
// on "outbox/" and starts its senders; tests install their own).
Outbox* installed_outbox();
void install_outbox(Outbox* outbox);

// --- What the monitoring loop, the recorder and the application hand in. ---
// Each does nothing when DISCORD_WEBHOOK_URL fails the URL rule (the clip
// stays in the working directory with a line), as nothing is sent then. When
// no outbox is installed, or the entry cannot be written, a message is posted
// at once on the caller's thread (one attempt, with its line) and a clip stays
// in the working directory with its line.

// A report: "**{title}**\n{message}", with `frame` as "snapshot.jpg" when it
// is not empty and encodes. Report lane, late line on.
void queue_notification(const std::string& title, const std::string& message, const cv::Mat& frame = cv::Mat());
// A report held for `hold_seconds` (an arrival seen while the screen lock's
// absence mode is on): "**{title}**\n{message}" with `frame` as
// "snapshot.jpg" and always the line "検知時刻: ...", sent once the hold has
// passed unless withdraw_held_reports() came first. Without a working outbox
// it cannot be held, and is posted at once like queue_notification.
void queue_held_notification(const std::string& title, const std::string& message, const cv::Mat& frame,
                             double hold_seconds);
// Withdraws the held reports whose hold has not passed; how many (0 without an
// outbox).
size_t withdraw_held_reports();
// A report-lane message of `content` exactly, with an optional JPEG
// ("snapshot.jpg"); late line on. `flags`: Discord's message flags
// (0 for a report of people, which rings).
void queue_report_message(const std::string& content, const std::optional<std::string>& jpeg = std::nullopt,
                          int flags = 0);
// A notice about the watch itself (the camera lost or back) on the report
// lane, with an optional JPEG ("snapshot.jpg"); sent late, it says when it
// happened ("発生時刻: ...(再送)"), never a detection time. `flags`:
// SUPPRESS_NOTIFICATIONS for status (カメラ復旧), 0 for what must ring (カメラ異常).
void queue_notice_message(const std::string& content, const std::optional<std::string>& jpeg = std::nullopt,
                          int flags = 0);
// A plain message on the clip lane (the recording's start and end posts),
// text-only, never marked late; status, so it arrives without a push.
void queue_clip_lane_message(const std::string& content);
// A finished clip on the clip lane; while Discord refuses the webhook for
// good (discord/webhook_refusal.h) it stays in the working directory with its
// line instead.
void queue_clip(const std::string& path, int chunk_number);

// For callers on the UI thread (the mode change, the end, the resume notice,
// the recording's start post), which must never wait for the network: as
// queue_notice_message without a picture and queue_clip_lane_message, but the post
// at once that stands in for a missing or failing outbox runs on a detached
// thread of its own. A notice ("**{title}**\n{message}": 監視開始, 監視停止,
// 監視再開) is status and arrives without a push (SUPPRESS_NOTIFICATIONS).
void queue_notice_from_ui(const std::string& title, const std::string& message);
void queue_clip_lane_message_from_ui(const std::string& content);

// Waits (real time, at most `seconds`) for the report lane to be sent, giving
// up sooner when nothing more of it can go out in that time (see
// Outbox::wait_until_sent). True when nothing waits (also without an outbox).
bool wait_for_queued_reports(double seconds);

// Whether the webhook URL lets anything be queued. Used here and by tests.
bool delivery_configured();

// JPEG bytes of `frame` at OpenCV's defaults; nullopt when it is empty or does
// not encode.
std::optional<std::string> encode_snapshot(const cv::Mat& frame);

}  // namespace kw
