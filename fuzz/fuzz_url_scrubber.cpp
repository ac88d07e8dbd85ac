// The URL scrubber on any text and any webhook URL of the usual shape
// (scheme://host/api/webhooks/ID/TOKEN): what comes out never holds the URL or
// its token. The token is one path segment of URL characters (letters, digits,
// "-._~" and percent escapes), at least as long as the shortest fragment the
// scrubber removes; a real token is 68 characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "discord/url_scrubber.h"

namespace {

constexpr size_t SHORTEST_SECRET = 6;

std::string url_characters(std::string text) {
    static const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%";
    for (char& c : text) c = allowed[static_cast<unsigned char>(c) % allowed.size()];
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const schemes[] = {"https://", "http://", ""};
    static const char* const hosts[] = {"discord.com", "127.0.0.1:8080", "user:pw@example.org", "[::1]:9"};
    const std::string scheme = schemes[in.ConsumeIntegralInRange<int>(0, 2)];
    const std::string host = hosts[in.ConsumeIntegralInRange<int>(0, 3)];
    const std::string id = url_characters(in.ConsumeRandomLengthString(24));
    const std::string token = url_characters(in.ConsumeRandomLengthString(80));
    const std::string query = in.ConsumeBool() ? "?wait=true" : "";
    const std::string text = in.ConsumeRemainingBytesAsString();
    if (token.size() < SHORTEST_SECRET) return 0;

    const std::string url = scheme + host + "/api/webhooks/" + id + "/" + token + query;
    const std::string out = kw::scrub_webhook_url(text, url);
    if (out.find(token) != std::string::npos || out.find(url) != std::string::npos) {
        std::fprintf(stderr, "url_scrubber: the token survived\n");
        std::abort();
    }
    return 0;
}
