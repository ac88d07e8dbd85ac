#include "discord/webhook_pacing.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kw {
namespace {

struct Bucket {
    // What the last answer said; remaining is meaningful only while
    // reset_at lies ahead.
    std::optional<long> remaining;
    double reset_at = 0.0;
    double held_until = 0.0;  // a 429's wait
    double seen_at = 0.0;     // when the last answer came
    int in_flight = 0;        // slots taken, answer not yet seen
};

std::mutex g_mutex;
// Never destroyed: sender threads may post while exit() runs.
std::map<std::string, Bucket>& buckets() {
    static auto* map = new std::map<std::string, Bucket>();
    return *map;
}

// A state from a clock that has since been set back (tests start each case
// on a fresh fake clock) says nothing about now.
void forget_if_stale(Bucket& b, double now) {
    if (now < b.seen_at) {
        Bucket fresh;
        fresh.in_flight = b.in_flight;
        b = fresh;
    }
    if (now >= b.reset_at) b.remaining.reset();
}

}  // namespace

std::string pacing_key(const std::string& posted_url) {
    return posted_url.substr(0, posted_url.find_first_of("?#"));
}

std::optional<double> take_post_slot(const std::string& key, double now) {
    std::lock_guard lock(g_mutex);
    Bucket& b = buckets()[key];
    forget_if_stale(b, now);
    if (now < b.held_until) return b.held_until;
    if (b.remaining && *b.remaining <= 0) return b.reset_at;
    b.in_flight += 1;
    if (b.remaining) *b.remaining -= 1;
    return std::nullopt;
}

void release_post_slot(const std::string& key) {
    std::lock_guard lock(g_mutex);
    Bucket& b = buckets()[key];
    b.in_flight = std::max(0, b.in_flight - 1);
}

void observe_rate_limit(const std::string& key, const RateLimitHeaders& headers, double now) {
    if (!headers.remaining || !headers.reset_after) return;
    std::lock_guard lock(g_mutex);
    Bucket& b = buckets()[key];
    forget_if_stale(b, now);
    b.seen_at = now;
    // The other posts still under way may not have been counted in this
    // answer yet: each is taken to use one of the slots it says are left
    // (better to wait for a reset than to meet a 429). The post answered is
    // still among the slots taken until it is released.
    const long others = std::max(0, b.in_flight - 1);
    b.remaining = std::max(0L, *headers.remaining - others);
    b.reset_at = now + std::min(*headers.reset_after, MAX_PACING_WAIT_SEC);
}

void hold_webhook(const std::string& key, double until) {
    std::lock_guard lock(g_mutex);
    Bucket& b = buckets()[key];
    b.held_until = std::max(b.held_until, until);
}

void reset_webhook_pacing() {
    std::lock_guard lock(g_mutex);
    buckets().clear();
}

std::optional<double> parse_seconds(const std::string& text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    bool digit = false;
    bool dot = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace kw
