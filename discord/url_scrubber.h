#pragma once
#include <string>

namespace kw {

// `text` with every occurrence of `url`, and of the parts of it that identify
// the webhook (its path, query, credentials and the longer path segments such
// as the id and the token), replaced by "***".
std::string scrub_webhook_url(std::string text, const std::string& url);

}  // namespace kw
