#include "discord/http_post.h"

#include "core/log.h"
#include "core/platform.h"
#include "discord/url_scrubber.h"
#include "discord/webhook_refusal.h"
#include "discord/webhook_url.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kw {
namespace {

// ---------------------------------------------------------------------------
// RAII owners of the libcurl objects one post needs.

class CurlEasy {
public:
    CurlEasy() : handle_(curl_easy_init()) {
        if (!handle_) throw std::runtime_error("libcurl could not create a handle");
    }
    ~CurlEasy() { curl_easy_cleanup(handle_); }
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    CURL* get() const { return handle_; }

private:
    CURL* handle_;
};

class CurlMime {
public:
    explicit CurlMime(CURL* easy) : mime_(curl_mime_init(easy)) {
        if (!mime_) throw std::runtime_error("libcurl could not create a multipart body");
    }
    ~CurlMime() { curl_mime_free(mime_); }
    CurlMime(const CurlMime&) = delete;
    CurlMime& operator=(const CurlMime&) = delete;
    curl_mime* get() const { return mime_; }

private:
    curl_mime* mime_;
};

class CurlHeaders {
public:
    CurlHeaders() = default;
    ~CurlHeaders() { curl_slist_free_all(list_); }
    CurlHeaders(const CurlHeaders&) = delete;
    CurlHeaders& operator=(const CurlHeaders&) = delete;
    void add(const char* header) {
        curl_slist* next = curl_slist_append(list_, header);
        if (!next) throw std::runtime_error("libcurl could not add a header");
        list_ = next;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

class CurlUrl {
public:
    CurlUrl() : url_(curl_url()) {
        if (!url_) throw std::runtime_error("libcurl could not create a URL handle");
    }
    ~CurlUrl() { curl_url_cleanup(url_); }
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    CURLU* get() const { return url_; }

private:
    CURLU* url_;
};

// ---------------------------------------------------------------------------
// One post.

// Watches one post for a stall (no byte moved for `timeout` once connected)
// and for running past `whole` in all.
struct StallWatch {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds whole;
    Clock::time_point start = Clock::now();
    bool connected = false;
    bool stalled = false;
    bool overran = false;
    curl_off_t last_sent = -1;
    curl_off_t last_received = -1;
    Clock::time_point last_change = Clock::now();
};

int on_prereq(void* user, char*, char*, int, int) {
    auto* watch = static_cast<StallWatch*>(user);
    watch->connected = true;
    watch->last_change = StallWatch::Clock::now();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* watch = static_cast<StallWatch*>(user);
    const auto now = StallWatch::Clock::now();
    // A server that trickles its answer keeps the stall watch quiet for ever.
    if (now - watch->start >= watch->whole) {
        watch->overran = true;
        return 1;  // abort the transfer
    }
    if (received != watch->last_received || sent != watch->last_sent) {
        watch->last_received = received;
        watch->last_sent = sent;
        watch->last_change = now;
        return 0;
    }
    if (watch->connected && now - watch->last_change >= watch->timeout) {
        watch->stalled = true;
        return 1;  // abort the transfer
    }
    return 0;
}

// Keeps the start of the answer's body, drops the rest.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t length = size * count;
    if (body->size() < ANSWER_BODY_LIMIT) body->append(data, std::min(length, ANSWER_BODY_LIMIT - body->size()));
    return length;
}

// Streams the file part from the bytes already in memory, so that a clip is
// not held twice while it uploads. The seek lets libcurl rewind the body when
// it must send it again on the same request (an authentication round, say).
struct MemoryReader {
    const std::string* bytes;
    size_t position = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
    auto* reader = static_cast<MemoryReader*>(user);
    const size_t n = std::min(size * count, reader->bytes->size() - reader->position);
    std::copy_n(reader->bytes->data() + reader->position, n, buffer);
    reader->position += n;
    return n;
}

int seek_part(void* user, curl_off_t offset, int origin) {
    auto* reader = static_cast<MemoryReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader->bytes->size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    reader->position = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// What the header callback keeps of the last answer.
struct AnswerHead {
    std::string reason;       // "Not Found" of "HTTP/1.1 404 Not Found"
    std::string retry_after;  // the Retry-After header's value
    RateLimitHeaders rate_limit;
};

// A count as a server writes it: digits only.
std::optional<long> parse_count(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stol(text);
}

// Keeps the reason phrase of the last status line and its Retry-After header;
// an interim answer (100 Continue) is forgotten when the next one begins.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* head = static_cast<AnswerHead*>(user);
    const size_t length = size * count;
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        *head = AnswerHead{};
        const size_t first = line.find(' ');
        if (first != std::string::npos) {
            const size_t second = line.find(' ', first + 1);
            if (second != std::string::npos) head->reason = line.substr(second + 1);
        }
        return length;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        const size_t b = value.find_first_not_of(" \t");
        const size_t e = value.find_last_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        if (name == "retry-after") {
            head->retry_after = value;
        } else if (name == "x-ratelimit-remaining") {
            head->rate_limit.remaining = parse_count(value);
        } else if (name == "x-ratelimit-reset-after") {
            head->rate_limit.reset_after = parse_seconds(value);
        } else if (name == "x-ratelimit-bucket") {
            head->rate_limit.bucket = value.substr(0, 64);
        }
    }
    return length;
}

// Which failures without an answer are worth another try: the network and the
// server's side of the handshake come back; a refused certificate or a URL
// that cannot work does not.
TransportFailure transport_failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return TransportFailure::Certificate;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return TransportFailure::BadUrl;
        default:
            return TransportFailure::Network;
    }
}

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    if (ms.count() % 1000 == 0) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ms.count() / 1000));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms.count()) / 1000.0);
    }
    return buf;
}

// libcurl sends no User-Agent of its own; some webhook hosts refuse requests
// without one.
const std::string& user_agent() {
    // Never destroyed: sender threads may post while exit() runs.
    static const std::string& agent =
        *new std::string(std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version);
    return agent;
}

// Discord's answer to a post that waits: 200 with the message, a JSON object
// with its id.
bool is_discord_message(long status, const std::string& body) {
    if (status != 200) return false;
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return false;
    const auto id = doc.find("id");
    return id != doc.end() && id->is_string() && !id->get<std::string>().empty();
}

void check(CURLcode rc) {
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
}

}  // namespace

PostOutcome http_post(const std::string& configured_url, const std::string& content,
                      const std::optional<FilePart>& file, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds whole, bool check_status, int flags) {
    PostOutcome outcome;
    const std::string url = webhook_post_url(configured_url);
    outcome.api_version = discord_api_version(url);
    // Every error text below is scrubbed of both spellings of the URL.
    const auto scrubbed = [&](const std::string& text) {
        return scrub_webhook_url(scrub_webhook_url(single_line(text), url), configured_url);
    };
    try {
        // libcurl would guess a scheme for a URL that has none; a webhook URL
        // must name it.
        {
            CurlUrl parsed;
            const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
            if (uc != CURLUE_OK) {
                outcome.error = std::string("URLが正しくありません: ") + curl_url_strerror(uc);
                outcome.transport = TransportFailure::BadUrl;
                outcome.error = scrubbed(outcome.error);
                return outcome;
            }
        }

        // Everything the handle points at is declared first, so that it outlives
        // the handle's cleanup.
        char error_buffer[CURL_ERROR_SIZE] = {};
        StallWatch watch{timeout, whole};
        AnswerHead head;
        std::string answer_body;
        CurlHeaders headers;
        std::optional<CurlMime> mime;
        std::string form_body;
        MemoryReader file_reader{file ? &file->bytes : nullptr};
        CurlEasy easy;
        CURL* h = easy.get();

        check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
        check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
        check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
        // A redirect would hand the body (a snapshot of the room) to whatever
        // host the answer names, or turn the POST into a GET whose answer
        // looks like success. A webhook never redirects a POST.
        check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
        check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));  // several threads post at once
        check(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str()));
        check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count())));
        check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq));
        check(curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch));
        check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
        check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch));
        check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
        check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body));
        check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer_body));
        check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
        check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &head));

        if (file) {
            mime.emplace(h);
            curl_mimepart* text_part = curl_mime_addpart(mime->get());
            if (!text_part) throw std::runtime_error("libcurl could not add a part");
            check(curl_mime_name(text_part, "content"));
            check(curl_mime_data(text_part, content.data(), content.size()));
            if (flags != 0) {
                curl_mimepart* flags_part = curl_mime_addpart(mime->get());
                if (!flags_part) throw std::runtime_error("libcurl could not add a part");
                check(curl_mime_name(flags_part, "flags"));
                check(curl_mime_data(flags_part, std::to_string(flags).c_str(), CURL_ZERO_TERMINATED));
            }
            curl_mimepart* file_part = curl_mime_addpart(mime->get());
            if (!file_part) throw std::runtime_error("libcurl could not add a part");
            check(curl_mime_name(file_part, "file"));
            check(curl_mime_data_cb(file_part, static_cast<curl_off_t>(file->bytes.size()), read_part, seek_part,
                                    nullptr, &file_reader));
            check(curl_mime_filename(file_part, file->filename.c_str()));
            check(curl_mime_type(file_part, file->content_type.c_str()));
            check(curl_easy_setopt(h, CURLOPT_MIMEPOST, mime->get()));
        } else {
            char* escaped = curl_easy_escape(h, content.data(), static_cast<int>(content.size()));
            if (!escaped) throw std::runtime_error("libcurl could not encode the text");
            form_body = std::string("content=") + escaped;
            curl_free(escaped);
            if (flags != 0) form_body += "&flags=" + std::to_string(flags);
            headers.add("Content-Type: application/x-www-form-urlencoded");
            check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
            check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size())));
            check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_body.c_str()));
        }

        watch.start = StallWatch::Clock::now();
        const CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            outcome.transport = transport_failure_of(rc);
            if (watch.overran) {
                outcome.error = "タイムアウト: 送信全体の上限" + seconds_text(whole) + "秒を超えました";
            } else if (watch.stalled) {
                outcome.error = "タイムアウト: " + seconds_text(timeout) + "秒間データの送受信がありませんでした";
            } else if (error_buffer[0] != '\0') {
                outcome.error = error_buffer;
            } else {
                outcome.error = curl_easy_strerror(rc);
            }
        } else {
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
            outcome.retry_after_header = head.retry_after;
            outcome.rate_limit = head.rate_limit;
            outcome.body = std::move(answer_body);
            observe_rate_limit(pacing_key(url), head.rate_limit, clock().monotonic());
            note_webhook_answer(configured_url, outcome.status, outcome.body);
            const std::string& reason = head.reason;
            const std::string status_text = std::to_string(outcome.status) + (reason.empty() ? "" : " " + reason);
            if (outcome.status >= 300 && outcome.status <= 399) {
                outcome.error = "HTTPリダイレクト " + status_text + " (リダイレクト先には送信しません)";
            } else if (check_status && outcome.status >= 400 && outcome.status <= 599) {
                outcome.error = "HTTPエラー " + status_text;
            } else if (outcome.status >= 200 && outcome.status <= 299 && waits_for_message(url) &&
                       !is_discord_message(outcome.status, outcome.body)) {
                // Asked to wait, Discord answers 200 with the message it
                // saved; anything else (a 204, a portal's page) says nothing
                // of the message.
                outcome.unconfirmed = true;
                outcome.error = "HTTPステータス " + status_text + " (投稿されたメッセージが返されませんでした)";
            } else {
                outcome.ok = true;
            }
        }
    } catch (const std::exception& e) {
        outcome.ok = false;
        outcome.transport = TransportFailure::Network;
        outcome.error = e.what();
    }
    outcome.error = scrubbed(outcome.error);
    return outcome;
}

}  // namespace kw
