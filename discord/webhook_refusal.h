#pragma once
// Answers in which Discord says that a webhook cannot be used, and what the
// program keeps of them while it runs.
//
// Discord answers 404 with code 10015 ("Unknown Webhook") once a webhook was
// deleted, 401 to a token that is not (or no longer) valid, 403 when the
// webhook may not post, and 400 with a code from 220001 to 220003 to a post
// without a thread to a forum or media channel's webhook. The first three
// never come right by waiting, and 401 and 403 count toward the limit of
// invalid requests after which Discord bans the address: posts to such a
// webhook stop until the URL is changed. Posts a person asks for (the test
// post, the snapshot) still go out, and any success lifts the stop.
//
// The record is kept in memory, per webhook (the key of discord/webhook_pacing.h),
// and never holds or prints the URL. Safe from any thread.

#include <optional>
#include <string>

namespace kw {

enum class WebhookRefusal {
    None,
    Gone,          // 404 with code 10015: the webhook was deleted
    BadToken,      // 401: the URL's token is not valid
    Forbidden,     // 403: the webhook may not post
    ForumChannel,  // 400 with code 220001-220003: a forum or media channel's webhook
};

// What an answer's status and body (Discord's JSON error, {"code": N, ...}) say.
WebhookRefusal webhook_refusal_of(long status, const std::string& body);

// Whether nothing more is posted to the webhook until its URL changes.
bool refusal_stops_posts(WebhookRefusal refusal);

// The title of the desktop notice: "Discordに通知できません".
std::string refusal_notice_title();
// What happened and what to do, in one or two sentences (the desktop notice,
// the test post's box, the settings window's line).
std::string refusal_explanation(WebhookRefusal refusal);

struct RefusalRecord {
    WebhookRefusal kind = WebhookRefusal::None;
    long status = 0;
    std::optional<long> code;  // Discord's error code, when the body named one
    double at = 0.0;           // wall-clock seconds of the first such answer
};

// Feeds one answer to a post to `configured_url`: a refusal is recorded (the
// first of its kind keeps its time), a 2xx lifts any record of the webhook;
// other answers change nothing. Updates state().webhook_refused for the
// configured URL and calls notify_status_changed() when it changes.
void note_webhook_answer(const std::string& configured_url, long status, const std::string& body);

// The refusal recorded for the webhook of `configured_url`, if any.
std::optional<RefusalRecord> refusal_for(const std::string& configured_url);
// The same, only when it stops posts.
std::optional<RefusalRecord> stopping_refusal_for(const std::string& configured_url);

// Marks the record of `configured_url` as told on the desktop; true only for
// the first call after the record was made (a refusal is told once).
bool claim_refusal_notice(const std::string& configured_url);

// Sets state().webhook_refused from DISCORD_WEBHOOK_URL (after the URL
// changed), calling notify_status_changed() when it changes.
void refresh_webhook_refused();

// Forgets every record (a test starts afresh).
void reset_webhook_refusals();

}  // namespace kw
