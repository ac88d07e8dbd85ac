#include "discord/url_scrubber.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kw {
namespace {

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
    if (needle.empty()) return;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + with.size())) {
        text.replace(pos, needle.size(), with);
    }
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string scrub_webhook_url(std::string text, const std::string& url) {
    if (url.empty()) return text;
    // Fragments shorter than this are too common to remove from a message
    // ("api", a port number); the id and the token are far longer. The host
    // goes too: a webhook address may carry its secret anywhere.
    constexpr size_t MIN_FRAGMENT = 6;
    std::vector<std::string> fragments{url};
    std::string rest = url;
    if (const size_t scheme_end = rest.find("://"); scheme_end != std::string::npos) rest = rest.substr(scheme_end + 3);
    fragments.push_back(rest);
    const size_t path_start = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, path_start);
    const size_t at = authority.rfind('@');
    const std::string host_port = at == std::string::npos ? authority : authority.substr(at + 1);
    fragments.push_back(host_port.substr(0, host_port[0] == '[' ? host_port.find(']') + 1 : host_port.find(':')));
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        fragments.push_back(userinfo);
        if (const size_t colon = userinfo.find(':'); colon != std::string::npos) {
            fragments.push_back(userinfo.substr(0, colon));
            fragments.push_back(userinfo.substr(colon + 1));
        }
    }
    if (path_start != std::string::npos) {
        const std::string tail = rest.substr(path_start);
        fragments.push_back(tail);
        size_t begin = 0;
        for (size_t i = 0; i <= tail.size(); ++i) {
            if (i == tail.size() || std::string("/?&=#;").find(tail[i]) != std::string::npos) {
                fragments.push_back(tail.substr(begin, i - begin));
                begin = i + 1;
            }
        }
    }
    const size_t count = fragments.size();
    for (size_t i = 0; i < count; ++i) fragments.push_back(percent_decode(fragments[i]));
    std::sort(fragments.begin(), fragments.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& fragment : fragments) {
        if (fragment == url || fragment.size() >= MIN_FRAGMENT) replace_all(text, fragment, "***");
    }
    return text;
}

}  // namespace kw
