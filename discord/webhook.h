#pragma once
// Posts to the Discord webhook. The webhook URL is a secret: no printed line,
// failure text or box produced here contains it.
//
// libcurl must have been initialised once (curl_global_init) before the first
// post; after that every function here is safe from any thread: each post uses
// a handle of its own.

#include "discord/url_scrubber.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <string>

namespace kw {

// Usable: non-empty and containing "http" anywhere.
bool webhook_url_is_usable(const std::string& url);

// Whether a titled message went through, and if not, why: a one-line text
// free of the webhook URL.
struct NotificationOutcome {
    bool sent = false;
    std::string error;
};

// Titled message, with the frame as "snapshot.jpg" when `frame` is not empty.
// Does nothing for an unusable DISCORD_WEBHOOK_URL (not sent, nothing printed).
// Prints its success or failure line and never throws; the outcome is returned
// as well for callers that tell the user. The caller waits for the whole post.
NotificationOutcome send_notification(const std::string& title, const std::string& message,
                                      const cv::Mat& frame = cv::Mat());

// The settings window's test post to `webhook_url` (as typed); the outcome is
// shown in a box through the dialogs seam. Sent also while posts to that
// webhook are stopped (discord/webhook_refusal.h); an answer saying the
// webhook cannot be used is explained in the box, with what to do.
void send_test_discord_notification(const std::string& webhook_url);

// `message` and `clip` bound a single network wait: connecting, or a stretch
// in which no byte is sent or received. `message_whole` bounds a whole post
// from start to end; a clip upload may last `clip_whole` plus
// `clip_whole_per_64k` for every 64 KiB of the clip, so that a slow but moving
// upload of a large clip completes. The message bounds apply to every message
// (titled messages, the test post, the outbox's text posts); the clip bounds
// to clip uploads.
struct WebhookTimeouts {
    std::chrono::milliseconds message{10000};
    std::chrono::milliseconds clip{60000};
    std::chrono::milliseconds message_whole{30000};
    std::chrono::milliseconds clip_whole{60000};
    std::chrono::milliseconds clip_whole_per_64k{1000};
};
WebhookTimeouts webhook_timeouts();
// The bound on a whole clip upload of `bytes` bytes.
std::chrono::milliseconds clip_whole_bound(const WebhookTimeouts& timeouts, size_t bytes);
// Tests shorten the bounds; the program keeps the defaults.
void set_webhook_timeouts(const WebhookTimeouts& timeouts);

}  // namespace kw
