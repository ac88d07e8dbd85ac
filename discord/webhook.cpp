#include "discord/webhook.h"

namespace kw {
bool webhook_url_is_usable(const std::string& url) { return !url.empty() && url.find("http") != std::string::npos; }
void send_notification(const std::string&, const std::string&, const cv::Mat&) {}
void send_test_discord_notification(const std::string&) {}
void send_video_to_discord(const std::string&, int) {}
void post_status(const std::string&) {}
}  // namespace kw
