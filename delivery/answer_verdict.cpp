#include "delivery/answer_verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "discord/http_post.h"

namespace kw {

using json = nlohmann::json;

double backoff_after(int failures) {
    double wait = FIRST_BACKOFF_SEC;
    for (int i = 1; i < failures && wait < MAX_BACKOFF_SEC; ++i) wait *= 2.0;
    return std::min(wait, MAX_BACKOFF_SEC);
}

std::optional<double> server_asked_wait(const std::string& retry_after_header, const std::string& body,
                                        std::optional<int> api_version) {
    std::optional<double> wait = parse_seconds(retry_after_header);
    try {
        const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (doc.is_object()) {
            const auto it = doc.find("retry_after");
            if (it != doc.end() && it->is_number()) {
                const double value = it->get<double>();
                if (std::isfinite(value) && value >= 0.0) wait = std::max(wait.value_or(0.0), value);
            }
        }
    } catch (...) {
        // An answer that is not JSON says nothing about waiting.
    }
    // Discord's versions before 8 count a 429's waits in milliseconds.
    if (wait && api_version && *api_version < 8) *wait /= 1000.0;
    return wait;
}

std::optional<double> server_retry_wait(const std::string& retry_after_header, const std::string& body,
                                        std::optional<int> api_version) {
    std::optional<double> wait = server_asked_wait(retry_after_header, body, api_version);
    if (wait) wait = std::min(*wait, MAX_SERVER_WAIT_SEC);
    return wait;
}

DeliveryVerdict judge_outcome(const PostOutcome& outcome) {
    using Kind = DeliveryVerdict::Kind;
    if (outcome.status == 0) {
        // No answer: the network comes back; a refused certificate and a URL
        // that cannot be used (malformed, another scheme) do not.
        if (outcome.transport == TransportFailure::Certificate || outcome.transport == TransportFailure::BadUrl) {
            return {Kind::GiveUp, std::nullopt, std::nullopt};
        }
        return {Kind::Retry, std::nullopt, std::nullopt};
    }
    const long s = outcome.status;
    if (outcome.ok && s >= 200 && s <= 299) return {Kind::Delivered, std::nullopt, std::nullopt};
    // Taken without the message it made: perhaps never saved; tried again.
    if (outcome.unconfirmed) return {Kind::Retry, std::nullopt, std::nullopt};
    if (s == 429) {
        std::optional<double> asked = server_asked_wait(outcome.retry_after_header, outcome.body, outcome.api_version);
        // The bucket's own reset (seconds in every version) also says how
        // long; the longer of the waits holds.
        if (const auto& reset = outcome.rate_limit.reset_after) asked = std::max(asked.value_or(0.0), *reset);
        if (!asked) return {Kind::Retry, std::nullopt, std::nullopt};
        return {Kind::Retry, std::min(*asked, MAX_SERVER_WAIT_SEC), asked};
    }
    if (s == 408 || (s >= 500 && s <= 599)) return {Kind::Retry, std::nullopt, std::nullopt};
    DeliveryVerdict verdict{Kind::GiveUp, std::nullopt, std::nullopt, WebhookRefusal::None};
    verdict.refusal = webhook_refusal_of(s, outcome.body);
    if (refusal_stops_posts(verdict.refusal)) verdict.kind = Kind::Refused;
    return verdict;
}

}  // namespace kw
