#pragma once
// The verdict on the answer to one post, in pure functions: delivered, tried
// again after what wait, or given up.
//
// 2xx is a delivery, except a 2xx to a post that waits for its message
// without the message (PostOutcome::unconfirmed), which is tried again. No connection, a name that does not resolve, a
// time-out, a failed TLS handshake, 408, 429 and 500-599 are tried again, after 5 s, then twice as long each time up to
// 5 minutes; a 429 waits what its retry_after (body) or Retry-After (header) says, but never less than
// MIN_SERVER_WAIT_SEC. Anything else (other 4xx, a refused certificate, a
// redirect, a URL that cannot be used, a status outside 200-599) is given up.
//
// Answers in which Discord says the webhook cannot be used
// (discord/webhook_refusal.h) carry their refusal: 404 with code 10015, 401
// and 403 are Refused (the post is kept, and nothing more goes to that
// webhook until its URL changes); 400 from a forum channel's webhook is given
// up like any other 400.

#include <optional>
#include <string>

#include "discord/webhook_pacing.h"
#include "discord/webhook_refusal.h"

namespace kw {

struct PostOutcome;

// Waits, seconds.
inline constexpr double FIRST_BACKOFF_SEC = 5.0;
inline constexpr double MAX_BACKOFF_SEC = 300.0;
inline constexpr double MAX_SERVER_WAIT_SEC = 3600.0;
// The least wait after a 429, whatever the server says (also 0).
inline constexpr double MIN_SERVER_WAIT_SEC = 1.0;

// What the outbox does with the outcome of one post.
struct DeliveryVerdict {
    enum class Kind { Delivered, Retry, GiveUp, Refused };
    Kind kind = Kind::GiveUp;
    // For Retry: the wait the server asked for (seconds, at most
    // MAX_SERVER_WAIT_SEC), or nullopt for the outbox's own backoff.
    std::optional<double> server_wait;
    // What the server asked for before the cap (seconds).
    std::optional<double> server_asked;
    // What the answer says about the webhook itself (None for most answers).
    WebhookRefusal refusal = WebhookRefusal::None;
};
DeliveryVerdict judge_outcome(const PostOutcome& outcome);

// Seconds to wait from a 429's Retry-After header and body (Discord's JSON
// "retry_after"), the larger of the two; nullopt when neither says. Both are
// milliseconds in Discord's API versions before 8 (`api_version` below 8: the
// path named an old version, or none), seconds otherwise and for any other
// server (`api_version` nullopt). Capped at MAX_SERVER_WAIT_SEC.
std::optional<double> server_retry_wait(const std::string& retry_after_header, const std::string& body,
                                        std::optional<int> api_version = std::nullopt);
// The same before the cap.
std::optional<double> server_asked_wait(const std::string& retry_after_header, const std::string& body,
                                        std::optional<int> api_version = std::nullopt);

// The outbox's own wait after `failures` failures in a row (1 or more):
// FIRST_BACKOFF_SEC, twice as long each time, at most MAX_BACKOFF_SEC.
double backoff_after(int failures);

}  // namespace kw
