#pragma once
// One pacing state per webhook, shared by every thread that posts to it.
//
// Discord counts the posts to a webhook in a bucket (a few posts per couple of
// seconds) and says in every answer how many are left and when the bucket
// fills again (X-RateLimit-Remaining, X-RateLimit-Reset-After: seconds in
// every API version). Every answer's headers are fed in here; a poster that
// asks before posting is told to wait for the reset once the bucket is empty,
// so that a burst of posts (the outbox's lanes after an outage) meets no 429.
//
// Times are monotonic seconds (Clock::monotonic). Safe from any thread.

#include <optional>
#include <string>

namespace kw {

// What one answer says about the bucket; absent headers stay empty.
struct RateLimitHeaders {
    std::optional<long> remaining;     // X-RateLimit-Remaining
    std::optional<double> reset_after; // X-RateLimit-Reset-After, seconds
    std::string bucket;                // X-RateLimit-Bucket
};

// The longest the pacing ever holds a webhook back, seconds.
inline constexpr double MAX_PACING_WAIT_SEC = 3600.0;

// The key of the webhook a post to `posted_url` counts against: the URL
// without its query and fragment.
std::string pacing_key(const std::string& posted_url);

// Before a post: nullopt when it may go now, and then a slot of the bucket is
// counted as taken until release(); otherwise the monotonic time to wait for.
std::optional<double> take_post_slot(const std::string& key, double now);
// After the post, whatever its outcome.
void release_post_slot(const std::string& key);
// The headers of an answer to a post to `key`, received at `now`.
void observe_rate_limit(const std::string& key, const RateLimitHeaders& headers, double now);
// A refusal (429) asked every post to `key` to wait until `until`.
void hold_webhook(const std::string& key, double until);
// A number of seconds as a server writes it (Retry-After, retry_after,
// X-RateLimit-Reset-After): digits with an optional fraction; nullopt for
// anything else (a sign, an exponent, a date).
std::optional<double> parse_seconds(const std::string& text);

// Forgets every webhook's state (a test starts afresh).
void reset_webhook_pacing();

}  // namespace kw
