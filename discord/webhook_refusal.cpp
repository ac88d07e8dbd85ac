/*
 * Sorts each answer to a post into a kind of refusal and keeps at most one record per webhook in a
 * map guarded by one mutex. Answers enter through note_webhook_answer, which classifies them,
 * writes or erases the record and then recomputes the status flag. That last step looks the record
 * up again under the same non-recursive mutex, so it must run after the lock is released. Lookups
 * hand out copies, so no caller holds a reference into the map.
 */
#include "discord/webhook_refusal.h"

#include "config/settings.h"
#include "core/platform.h"
#include "core/runtime_state.h"
#include "discord/webhook_pacing.h"
#include "discord/webhook_url.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace kw {
namespace {

// The told mark lives beside the refusal, so replacing the record also makes a new notice due.
struct Record {
    RefusalRecord refusal;
    bool told = false;
};

// Never destroyed: sender threads may still post while the process ends.
std::mutex& records_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::map<std::string, Record>& records() {
    static auto& r = *new std::map<std::string, Record>;
    return r;
}

// Keyed on the rewritten URL, so /api/webhooks/1/T and /api/v10/webhooks/1/T on discord.com share
// one record.
std::string key_of(const std::string& configured_url) { return pacing_key(webhook_post_url(configured_url)); }

std::optional<long> error_code_of(const std::string& body) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
    // and so ends in nullopt.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find("code");
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long>();
}

}  // namespace

WebhookRefusal webhook_refusal_of(long status, const std::string& body) {
    if (status == 401) return WebhookRefusal::BadToken;
    if (status == 403) return WebhookRefusal::Forbidden;
    // Only 404 and 400 need the body: a 404 without a numeric code, such as a proxy's HTML page,
    // is no refusal.
    if (status != 404 && status != 400) return WebhookRefusal::None;
    const std::optional<long> code = error_code_of(body);
    if (!code) return WebhookRefusal::None;
    if (status == 404 && *code == 10015) return WebhookRefusal::Gone;
    if (status == 400 && *code >= 220001 && *code <= 220003) return WebhookRefusal::ForumChannel;
    return WebhookRefusal::None;
}

bool refusal_stops_posts(WebhookRefusal refusal) {
    return refusal == WebhookRefusal::Gone || refusal == WebhookRefusal::BadToken ||
           refusal == WebhookRefusal::Forbidden;
}

std::string refusal_notice_title() { return "Discordに通知できません"; }

std::string refusal_explanation(WebhookRefusal refusal) {
    const std::string paste = "「設定」→「Discord連携」で新しいWebhook URLを貼り付けてください。";
    switch (refusal) {
        case WebhookRefusal::Gone:
            return "Discordにウェブフックが見つかりません(削除された可能性があります)。" + paste;
        case WebhookRefusal::BadToken:
            return "Discordがウェブフックのトークンを受け付けません(URLが正しくないか、無効になっています)。" + paste;
        case WebhookRefusal::Forbidden:
            return "Discordがこのウェブフックからの送信を拒否しました(権限がありません)。" + paste;
        case WebhookRefusal::ForumChannel:
            return "フォーラムチャンネルのウェブフックには、送信先のスレッドの指定が必要です。"
                   "テキストチャンネルのウェブフックURLを「設定」→「Discord連携」に貼り付けてください。";
        case WebhookRefusal::None: break;
    }
    return "";
}

void note_webhook_answer(const std::string& configured_url, long status, const std::string& body) {
    const WebhookRefusal kind = webhook_refusal_of(status, body);
    const bool delivered = status >= 200 && status <= 299;
    // A 429 or a 500 ends here and leaves an earlier record standing.
    if (kind == WebhookRefusal::None && !delivered) return;
    const std::string key = key_of(configured_url);
    {
        std::lock_guard lock(records_mutex());
        auto& all = records();
        if (delivered) {
            all.erase(key);
        } else {
            const auto it = all.find(key);
            // Answers of 401, 401, 403 make two records: the second 401 keeps the first one's time
            // and told mark, the 403 replaces both.
            if (it == all.end() || it->second.refusal.kind != kind) {
                all[key] = Record{RefusalRecord{kind, status, error_code_of(body), clock().now()}, false};
            }
        }
    }
    refresh_webhook_refused();
}

std::optional<RefusalRecord> refusal_for(const std::string& configured_url) {
    const std::string key = key_of(configured_url);
    std::lock_guard lock(records_mutex());
    const auto it = records().find(key);
    if (it == records().end()) return std::nullopt;
    return it->second.refusal;
}

std::optional<RefusalRecord> stopping_refusal_for(const std::string& configured_url) {
    std::optional<RefusalRecord> r = refusal_for(configured_url);
    // A ForumChannel record exists for refusal_for but comes back empty here.
    if (r && !refusal_stops_posts(r->kind)) r.reset();
    return r;
}

bool claim_refusal_notice(const std::string& configured_url) {
    const std::string key = key_of(configured_url);
    std::lock_guard lock(records_mutex());
    const auto it = records().find(key);
    // Test and mark happen under one lock, so two threads cannot both claim the same record.
    if (it == records().end() || it->second.told) return false;
    it->second.told = true;
    return true;
}

void refresh_webhook_refused() {
    const bool refused = refusal_for(DISCORD_WEBHOOK_URL.get()).has_value();
    // The exchange returns the former value in one step, so the flag and the decision to notify
    // cannot drift apart between threads.
    if (state().webhook_refused.exchange(refused) != refused) notify_status_changed();
}

void reset_webhook_refusals() {
    {
        std::lock_guard lock(records_mutex());
        records().clear();
    }
    state().webhook_refused = false;
}

}  // namespace kw
