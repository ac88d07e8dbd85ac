#pragma once
// One HTTP POST to the webhook's host through libcurl: the form, the time-out
// on every single wait and on the whole post, the allowed schemes and the
// outcome as a value. Redirects are never followed: the body goes to the
// webhook's host and nowhere else.
//
// libcurl must have been initialised once (curl_global_init) before the first
// post; each post uses a handle of its own, so posts may run on any thread.

#include <chrono>
#include <optional>
#include <string>

#include "discord/webhook_pacing.h"

namespace kw {

// The file part of a multipart post, its bytes held in memory.
struct FilePart {
    std::string filename;
    std::string content_type;
    std::string bytes;
};

// How a post that got no answer failed.
enum class TransportFailure {
    None,         // an answer arrived (see status), or the post went through
    Network,      // no connection, a name that does not resolve, a time-out, a reset, a TLS handshake that failed
    Certificate,  // the server's TLS certificate was refused
    BadUrl,       // the URL cannot be used (no scheme, a scheme other than http/https, malformed)
};

struct PostOutcome {
    bool ok = false;
    long status = 0;    // the answer's status; 0 when none arrived
    std::string error;  // already free of the webhook URL
    TransportFailure transport = TransportFailure::None;
    // A 2xx to a post that waits for its message (waits_for_message) that
    // did not carry the message: the post may not have been saved.
    bool unconfirmed = false;
    // The final answer's Retry-After header, as sent ("" when absent), and the
    // start of its body (at most ANSWER_BODY_LIMIT bytes): a rate-limited
    // answer says there how long to wait.
    std::string retry_after_header;
    std::string body;
    // The final answer's rate-limit headers.
    RateLimitHeaders rate_limit;
    // The Discord API version of the path posted to (see discord/webhook_url.h):
    // the unit of a 429's waits depends on it. nullopt for a URL of another shape.
    std::optional<int> api_version;
};

inline constexpr size_t ANSWER_BODY_LIMIT = 65536;

// Discord's message flag SUPPRESS_NOTIFICATIONS: the message arrives without a
// push or a sound. A webhook may set it (and SUPPRESS_EMBEDS) in `flags`.
inline constexpr int SUPPRESS_NOTIFICATIONS = 4096;

// Posts `content` to webhook_post_url(url) (a Discord webhook URL gains its
// API version), and feeds the answer's rate-limit headers to the webhook's
// pacing state: form-urlencoded without `file`, multipart with it
// ("content" then "file"). `flags` other than 0 goes as a field of its own
// after "content" ("flags=4096"), which Discord reads from either form. A post
// that waits for its message (Discord's shape, see webhook_url.h) is ok only
// on 200 with the message. `timeout` bounds connecting and every stretch in
// which no byte moves; `whole` bounds the post from start to end. A 3xx answer
// is always a failure (the redirect is not followed); `check_status`: a status
// from 400 to 599 is a failure too. Never throws; the returned error text never
// holds the URL.
PostOutcome http_post(const std::string& url, const std::string& content, const std::optional<FilePart>& file,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds whole, bool check_status,
                      int flags = 0);

}  // namespace kw
