#pragma once
// Where a post to the configured webhook URL actually goes.
//
// The URL Discord hands out ("Copy Webhook URL") names no API version, and
// Discord serves such a path with its default version, whose rate-limit
// answers count in milliseconds. A URL of Discord's webhook shape
// (/api/webhooks/ID/TOKEN, on any host, so that relays and the test server are
// treated alike) is therefore posted to a versioned path, where every wait is
// in seconds.

#include <optional>
#include <string>

namespace kw {

// The version posted to on Discord's hosts, and on discordapp.com (the old
// domain, which takes no version from 10 on).
inline constexpr int DISCORD_API_VERSION = 10;
inline constexpr int DISCORDAPP_API_VERSION = 9;
// The version Discord applies to a path that names none.
inline constexpr int DISCORD_DEFAULT_API_VERSION = 6;

// `url`, trimmed of the blanks around it (trimmed_webhook_url), with a path of
// Discord's webhook shape given a version: on a host discordapp.com (or a
// subdomain of it) /api/v9/webhooks/ID/TOKEN, on any other host
// /api/v10/webhooks/ID/TOKEN. A path that names a version already keeps it.
// Such a URL also gains "wait=true" in its query (unless it names a wait of
// its own): without it Discord answers 204 before the message is saved and
// says nothing when it is not; with it, the answer is 200 with the message.
// The rest of the query and the fragment are kept; any other URL comes back
// trimmed, as it is.
std::string webhook_post_url(const std::string& url);

// Whether a post to `posted_url` is answered with the message it made: a URL
// of Discord's webhook shape whose query says wait=true (or 1).
bool waits_for_message(const std::string& posted_url);

// The API version a post to `posted_url` is answered in: the version its path
// names, DISCORD_DEFAULT_API_VERSION for Discord's shape without one, nullopt
// for a URL of another shape.
std::optional<int> discord_api_version(const std::string& posted_url);

}  // namespace kw
