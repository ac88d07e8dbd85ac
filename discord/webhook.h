#pragma once
// Posts to the Discord webhook. The webhook URL is a secret: no printed line,
// failure text or box produced here contains it.

#include <opencv2/core.hpp>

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
// never holds the URL.
class WebhookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
void post_status(const std::string& text);

}  // namespace kw
