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
#include <stdexcept>
#include <string>

namespace kw {

// Usable: non-empty and containing "http" anywhere.
bool webhook_url_is_usable(const std::string& url);

// Titled message, with the frame as "snapshot.jpg" when `frame` is not empty.
// Does nothing for an unusable DISCORD_WEBHOOK_URL; failures are printed, never
// returned. The caller waits for the whole post.
void send_notification(const std::string& title, const std::string& message,
                       const cv::Mat& frame = cv::Mat());

// The settings window's test post to `webhook_url` (as typed); the outcome is
// shown in a box through the dialogs seam.
void send_test_discord_notification(const std::string& webhook_url);

// Upload thread body: posts the clip, then deletes the file whatever the outcome.
void send_video_to_discord(const std::string& filepath, int chunk_number);

// A plain status post of `text` to DISCORD_WEBHOOK_URL (text-only form), the
// response ignored. Throws WebhookError on a transport failure; the message
// never holds the URL. Each network wait is bounded like a titled message's.
class WebhookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
void post_status(const std::string& text);

// Bounds on a single network wait: connecting, or a stretch in which no byte
// is sent or received. `message` applies to titled messages, the test post and
// the status posts; `clip` to clip uploads.
struct WebhookTimeouts {
    std::chrono::milliseconds message{10000};
    std::chrono::milliseconds clip{60000};
};
WebhookTimeouts webhook_timeouts();
// Tests shorten the bounds; the program keeps the defaults.
void set_webhook_timeouts(const WebhookTimeouts& timeouts);

}  // namespace kw
