#include "discord/webhook.h"

#include "app/log.h"
#include "app/platform.h"
#include "config/settings.h"

#include <curl/curl.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace kw {
namespace {

namespace fs = std::filesystem;

std::mutex g_timeouts_mutex;
WebhookTimeouts g_timeouts;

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

struct FilePart {
    std::string filename;
    std::string content_type;
    std::string bytes;
};

struct PostOutcome {
    bool ok = false;
    long status = 0;
    std::string error;  // already free of the webhook URL
};

// The stall watch: libcurl's connect time-out bounds the connection; once the
// request is about to go out, the transfer is abandoned when neither the sent
// nor the received byte count moves for `timeout`. This bounds every single
// wait without capping a long upload that keeps moving.
struct StallWatch {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds timeout;
    bool connected = false;
    bool stalled = false;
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

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Streams the file part from the bytes already in memory, so that a clip is
// not held twice while it uploads. The seek lets libcurl resend after a redirect.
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

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
size_t on_header(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    std::string line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::string reason;
        const size_t first = line.find(' ');
        if (first != std::string::npos) {
            const size_t second = line.find(' ', first + 1);
            if (second != std::string::npos) reason = line.substr(second + 1);
        }
        *static_cast<std::string*>(user) = reason;
    }
    return length;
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
    static const std::string agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return agent;
}

void check(CURLcode rc) {
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
}

// Posts `content` to `url`: form-urlencoded without `file`, multipart with it.
// `check_status`: a status from 400 to 599 is a failure. Never throws; the
// returned error text never holds the URL.
PostOutcome post(const std::string& url, const std::string& content, const std::optional<FilePart>& file,
                 std::chrono::milliseconds timeout, bool check_status) {
    PostOutcome outcome;
    try {
        // libcurl would guess a scheme for a URL that has none; a webhook URL
        // must name it.
        {
            CurlUrl parsed;
            const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
            if (uc != CURLUE_OK) {
                outcome.error = std::string("URLが正しくありません: ") + curl_url_strerror(uc);
                outcome.error = scrub_webhook_url(single_line(outcome.error), url);
                return outcome;
            }
        }

        // Everything the handle points at is declared first, so that it outlives
        // the handle's cleanup.
        char error_buffer[CURL_ERROR_SIZE] = {};
        StallWatch watch{timeout};
        std::string reason;
        CurlHeaders headers;
        std::optional<CurlMime> mime;
        std::string form_body;
        MemoryReader file_reader{file ? &file->bytes : nullptr};
        CurlEasy easy;
        CURL* h = easy.get();

        check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
        check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
        check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
        check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
        check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
        check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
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
        check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body));
        check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
        check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason));

        if (file) {
            mime.emplace(h);
            curl_mimepart* text_part = curl_mime_addpart(mime->get());
            if (!text_part) throw std::runtime_error("libcurl could not add a part");
            check(curl_mime_name(text_part, "content"));
            check(curl_mime_data(text_part, content.data(), content.size()));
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
            headers.add("Content-Type: application/x-www-form-urlencoded");
            check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
            check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size())));
            check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_body.c_str()));
        }

        const CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            if (watch.stalled) {
                outcome.error = "タイムアウト: " + seconds_text(timeout) + "秒間データの送受信がありませんでした";
            } else if (error_buffer[0] != '\0') {
                outcome.error = error_buffer;
            } else {
                outcome.error = curl_easy_strerror(rc);
            }
        } else {
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
            if (check_status && outcome.status >= 400 && outcome.status <= 599) {
                outcome.error = "HTTPエラー " + std::to_string(outcome.status) + (reason.empty() ? "" : " " + reason);
            } else {
                outcome.ok = true;
            }
        }
    } catch (const std::exception& e) {
        outcome.ok = false;
        outcome.error = e.what();
    }
    outcome.error = scrub_webhook_url(single_line(outcome.error), url);
    return outcome;
}

// JPEG bytes of `image` at OpenCV's default settings; nullopt when the encoder
// reports failure. Throws what the encoder throws.
std::optional<std::string> encode_jpeg(const cv::Mat& image) {
    std::vector<uchar> bytes;
    if (!cv::imencode(".jpg", image, bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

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

WebhookTimeouts webhook_timeouts() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_timeouts;
}

void set_webhook_timeouts(const WebhookTimeouts& timeouts) {
    std::lock_guard lock(g_timeouts_mutex);
    g_timeouts = timeouts;
}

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

bool webhook_url_is_usable(const std::string& url) { return !url.empty() && url.find("http") != std::string::npos; }

void send_notification(const std::string& title, const std::string& message, const cv::Mat& frame) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    if (!webhook_url_is_usable(url)) return;
    try {
        const std::string content = "**" + title + "**\n" + message;
        std::optional<FilePart> file;
        if (!frame.empty()) {
            if (std::optional<std::string> jpeg = encode_jpeg(frame)) {
                file = FilePart{"snapshot.jpg", "image/jpeg", std::move(*jpeg)};
            }
        }
        const PostOutcome outcome = post(url, content, file, webhook_timeouts().message, true);
        if (outcome.ok) {
            print("Discordへの通知成功: " + std::to_string(outcome.status));
        } else {
            print("Discord通知エラー: " + outcome.error);
        }
    } catch (const std::exception& e) {
        print("Discord通知エラー: " + scrub_webhook_url(single_line(e.what()), url));
    } catch (...) {
        print("Discord通知エラー: 不明なエラー");
    }
}

void send_test_discord_notification(const std::string& webhook_url) {
    if (!webhook_url_is_usable(webhook_url)) {
        dialogs().show_error("エラー", "Discord Webhook URLを正しく入力してください。");
        return;
    }
    std::string error;
    try {
        const std::string content =
            "**テスト通知**\nこれはKestrelwatchからのテストメッセージです。このメッセージが見えれば設定は正常です。";
        cv::Mat image(100, 400, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::putText(image, "TEST NOTIFICATION", cv::Point(20, 60), cv::FONT_HERSHEY_SIMPLEX, 1,
                    cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
        std::optional<std::string> jpeg = encode_jpeg(image);
        if (!jpeg) {
            error = "テスト画像のエンコードに失敗しました。";
        } else {
            const PostOutcome outcome = post(webhook_url, content,
                                             FilePart{"test_snapshot.jpg", "image/jpeg", std::move(*jpeg)},
                                             webhook_timeouts().message, true);
            if (outcome.ok) {
                dialogs().show_info("成功", "テスト通知を送信しました。Discordを確認してください。");
                return;
            }
            error = outcome.error;
        }
    } catch (const std::exception& e) {
        error = scrub_webhook_url(single_line(e.what()), webhook_url);
    } catch (...) {
        error = "不明なエラー";
    }
    dialogs().show_error("送信失敗",
                         "通知の送信に失敗しました。\nURLやネットワーク接続を確認してください。\n\nエラー: " + error);
}

void send_video_to_discord(const std::string& filepath, int chunk_number) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    std::error_code ec;
    if (!webhook_url_is_usable(url)) {
        print("Discord Webhook URLが未設定のため、動画を送信できません。");
        fs::remove(filepath, ec);
        if (ec) print_error("エラー: ローカルファイル(" + filepath + ")を削除できませんでした: " + ec.message());
        return;
    }

    try {
        const bool is_mp4 = filepath.size() >= 4 && filepath.compare(filepath.size() - 4, 4, ".mp4") == 0;
        FilePart file{fs::path(filepath).filename().string(), is_mp4 ? "video/mp4" : "video/x-msvideo", {}};
        {
            std::ifstream in(filepath, std::ios::binary);
            if (!in) throw std::runtime_error("ファイルを開けません: " + filepath);
            file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) throw std::runtime_error("ファイルを読み込めません: " + filepath);
        }
        const PostOutcome outcome = post(url, "**録画クリップ #" + std::to_string(chunk_number) + "**",
                                         std::move(file), webhook_timeouts().clip, true);
        if (outcome.ok) {
            print("録画クリップ(" + filepath + ")をDiscordに送信しました。");
        } else {
            print("録画クリップの送信に失敗しました: " + outcome.error);
        }
    } catch (const std::exception& e) {
        print("録画クリップの送信に失敗しました: " + scrub_webhook_url(single_line(e.what()), url));
    } catch (...) {
        print("録画クリップの送信に失敗しました: 不明なエラー");
    }

    // The clip goes whatever became of its post.
    if (fs::exists(filepath, ec)) {
        if (fs::remove(filepath, ec)) {
            print("ローカルファイル(" + filepath + ")を削除しました。");
        } else {
            print_error("エラー: ローカルファイル(" + filepath + ")を削除できませんでした: " + ec.message());
        }
    }
}

void post_status(const std::string& text) {
    const std::string url = DISCORD_WEBHOOK_URL.get();
    const PostOutcome outcome = post(url, text, std::nullopt, webhook_timeouts().message, false);
    if (!outcome.ok) throw WebhookError(outcome.error);
}

}  // namespace kw
