// The rule that decides whether a webhook URL is worth posting to, on any text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discord/webhook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const bool expected = !url.empty() && url.find("http") != std::string::npos;
    if (kw::webhook_url_is_usable(url) != expected) std::abort();
    return 0;
}
