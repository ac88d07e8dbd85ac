/*
 * Turns a configured webhook URL into the one to post to, and reads facts about a posted URL from
 * its text alone. The URL is first cut into pieces, then its path is tested against the two
 * accepted webhook shapes, and only a match lets the query be examined or extended. A URL that
 * fails either step is passed through trimmed by the rewrite, and yields false or nullopt from the
 * other two public functions. No state is kept between calls.
 */
#include "discord/webhook_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/settings.h"

namespace kw {
namespace {

// A URL cut where the path begins and ends; no part is decoded.
struct UrlPieces {
    // Keeps credentials, port and letter case, because the rewritten URL is built from it; host
    // serves only for comparison.
    std::string head;  // scheme and authority: "https://discord.com"
    std::string host;  // lower case, without credentials and port
    std::string path;
    std::string tail;  // "?query#fragment", as it was
};

std::optional<UrlPieces> split_url(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    const size_t authority_start = scheme_end + 3;
    const size_t path_start = url.find_first_of("/?#", authority_start);
    UrlPieces pieces;
    pieces.head = url.substr(0, path_start);
    std::string authority = url.substr(authority_start, path_start == std::string::npos
                                                             ? std::string::npos
                                                             : path_start - authority_start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty.
    if (!authority.empty() && authority[0] == '[') {
        authority = authority.substr(0, authority.find(']') + 1);
    } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
        authority.erase(colon);
    }
    std::transform(authority.begin(), authority.end(), authority.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    pieces.host = authority;
    if (path_start == std::string::npos) return pieces;
    // When the query follows the host directly, path_end equals path_start: the path stays empty
    // and the tail is still filled.
    const size_t path_end = url.find_first_of("?#", path_start);
    pieces.path = url.substr(path_start, path_end == std::string::npos ? std::string::npos : path_end - path_start);
    if (path_end != std::string::npos) pieces.tail = url.substr(path_end);
    return pieces;
}

std::vector<std::string> segments_of(const std::string& path) {
    std::vector<std::string> out;
    size_t begin = 1;  // after the leading '/'
    // Running one past the last character flushes the final segment. A trailing slash therefore
    // adds an empty segment, and "/api/webhooks/1/T/" no longer has the four that the shape test
    // wants.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            out.push_back(path.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return out;
}

bool all_digits(const std::string& text) {
    // At most nine digits, so the largest value, 999999999, fits an int and std::stoi cannot throw
    // out of range.
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Discord's webhook path: /api/webhooks/ID/TOKEN or /api/vN/webhooks/ID/TOKEN.
// The version named (0 for none); nullopt for any other path.
std::optional<int> webhook_path_version(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    const std::vector<std::string> s = segments_of(path);
    // Reads two segments unchecked, so the size test must stand before it in each condition.
    const auto id_and_token = [&](size_t from) { return !s[from].empty() && !s[from + 1].empty(); };
    if (s.size() == 4 && s[0] == "api" && s[1] == "webhooks" && id_and_token(2)) return 0;
    if (s.size() == 5 && s[0] == "api" && s[1].size() >= 2 && s[1][0] == 'v' && all_digits(s[1].substr(1)) &&
        s[2] == "webhooks" && id_and_token(3)) {
        return std::stoi(s[1].substr(1));
    }
    return std::nullopt;
}

bool is_discordapp_host(const std::string& host) {
    const std::string domain = "discordapp.com";
    // The dot is part of the comparison: "canary.discordapp.com" matches, "notdiscordapp.com" does
    // not. The size test keeps the subtraction from wrapping below zero.
    return host == domain ||
           (host.size() > domain.size() && host.compare(host.size() - domain.size() - 1, std::string::npos,
                                                        "." + domain) == 0);
}

}  // namespace

namespace {

// The value of the query's parameter `name` ("" when absent), as written.
std::optional<std::string> query_value(const std::string& tail, const std::string& name) {
    if (tail.empty() || tail[0] != '?') return std::nullopt;
    // The count is the position of '#' less the skipped '?': in "?a=1#f" the '#' is at 4, so three
    // characters, "a=1", remain.
    const std::string query =
        tail.substr(1, tail.find('#') == std::string::npos ? std::string::npos : tail.find('#') - 1);
    size_t begin = 0;
    while (begin <= query.size()) {
        size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(begin, end - begin);
        const size_t equals = pair.find('=');
        // A bare "wait" gives an empty value, while a name not in the query ends in nullopt;
        // with_wait relies on that difference. Names are compared exactly, and the first match
        // wins.
        if (pair.substr(0, equals) == name) return equals == std::string::npos ? "" : pair.substr(equals + 1);
        begin = end + 1;
    }
    return std::nullopt;
}

// `tail` ("?query#fragment" or "") with "wait=true" in its query, unless the
// query names a wait of its own.
std::string with_wait(const std::string& tail) {
    // Even "wait=false" is left alone.
    if (query_value(tail, "wait")) return tail;
    const size_t hash = tail.find('#');
    const std::string query = tail.substr(0, hash);
    // The addition must go before the fragment: "?thread_id=5#x" becomes
    // "?thread_id=5&wait=true#x".
    const std::string fragment = hash == std::string::npos ? "" : tail.substr(hash);
    if (query.empty() || query == "?") return "?wait=true" + fragment;
    return query + "&wait=true" + fragment;
}

}  // namespace

std::string webhook_post_url(const std::string& configured_url) {
    const std::string url = trimmed_webhook_url(configured_url);
    const std::optional<UrlPieces> pieces = split_url(url);
    if (!pieces) return url;
    const std::optional<int> version = webhook_path_version(pieces->path);
    if (!version) return url;
    if (*version != 0) return pieces->head + pieces->path + with_wait(pieces->tail);
    // The path is known to start with "/api", so dropping four characters leaves "/webhooks/1/T",
    // which on discord.com becomes "/api/v10/webhooks/1/T".
    const int chosen = is_discordapp_host(pieces->host) ? DISCORDAPP_API_VERSION : DISCORD_API_VERSION;
    // "/api" + "/vN" + "/webhooks/ID/TOKEN"
    return pieces->head + "/api/v" + std::to_string(chosen) + pieces->path.substr(4) + with_wait(pieces->tail);
}

// Expects the URL as posted: a configured URL that names no wait gives false here, although
// webhook_post_url would add one.
bool waits_for_message(const std::string& posted_url) {
    const std::optional<UrlPieces> pieces = split_url(posted_url);
    if (!pieces || !webhook_path_version(pieces->path)) return false;
    std::optional<std::string> wait = query_value(pieces->tail, "wait");
    if (!wait) return false;
    // Only the value is folded to lower case: "wait=TRUE" counts, "WAIT=true" does not.
    std::transform(wait->begin(), wait->end(), wait->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *wait == "true" || *wait == "1";
}

std::optional<int> discord_api_version(const std::string& posted_url) {
    const std::optional<UrlPieces> pieces = split_url(posted_url);
    if (!pieces) return std::nullopt;
    const std::optional<int> version = webhook_path_version(pieces->path);
    if (!version) return std::nullopt;
    // "/api/v9/webhooks/1/T" gives 9, and the same path without "/v9" gives 6.
    return *version == 0 ? DISCORD_DEFAULT_API_VERSION : *version;
}

}  // namespace kw
