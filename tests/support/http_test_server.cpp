/*
 * Runs an HTTP server on the loopback address that records requests and answers them as a test
 * chooses, down to Discord's webhook replies and rate limits. The constructor binds the port and
 * starts an accept thread, which gives each connection its own worker. A worker reads one request,
 * stores it under mutex_, wakes the waiters on cv_, then answers, drips, resets or stays silent,
 * and the connection ends. Recorded requests, reply texts, buckets and the worker list share
 * mutex_. The destructor sets stopping_, which the waiting loops check at short intervals, and
 * joins the threads.
 */
#include "tests/support/http_test_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "core/platform.h"
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace kw::test {
namespace {

// The few socket calls whose names or types differ between Winsock and POSIX.
#ifdef _WIN32
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;

void start_sockets() {
    // A static initialiser runs once even when several threads arrive together. Its result is
    // kept, so after a failed start each later call throws as well.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("test server: WSAStartup failed");
}
void close_socket(SocketHandle s) { ::closesocket(s); }
// 1: readable, 0: time-out, -1: error.
int wait_readable(SocketHandle s, int timeout_ms) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
#else
constexpr SocketHandle kNoSocket = -1;
// Without this flag, sending to a peer that has closed raises SIGPIPE, which by default ends the
// whole test process; with it, send() just returns an error.
constexpr int kSendFlags = MSG_NOSIGNAL;

void start_sockets() {}
void close_socket(SocketHandle s) { ::close(s); }
// A hang-up or a socket error also counts as an event and gives 1; the recv or accept that follows
// then reports it.
int wait_readable(SocketHandle s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
#endif

// The size passed on is that of T, so the value must have the exact type the option expects, such
// as int for SO_REUSEADDR. The cast is for Winsock, which takes const char*.
template <typename T>
void set_option(SocketHandle s, int level, int name, const T& value) {
    ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// RST instead of FIN at the close that follows.
void reset_on_close(SocketHandle s) {
    linger abort_on_close{};
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    set_option(s, SOL_SOCKET, SO_LINGER, abort_on_close);
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, e - b + 1);
}

// Value of `key` in a header value such as `form-data; name="x"; filename="y"`.
bool header_param(const std::string& value, const std::string& key, std::string& out) {
    // The search starts after the first ';', so the leading "form-data" is never taken for a
    // parameter. Names are compared whole and in lower case, so `key` must be lower case and
    // "name" does not match "filename". For "filename" in the example above, the first round reads
    // name and moves on, the second finds the value y. `out` is left alone when the key is absent.
    size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t eq = value.find('=', pos);
        if (eq == std::string::npos) return false;
        if (lower(trim(value.substr(pos, eq - pos))) == key) {
            size_t start = eq + 1;
            if (start < value.size() && value[start] == '"') {
                size_t end = value.find('"', start + 1);
                out = value.substr(start + 1, end - start - 1);
            } else {
                // An unquoted value, as a multipart boundary often is, runs to the next ';' or to
                // the end. Its letter case is kept, which matters for a boundary.
                size_t end = value.find(';', start);
                out = trim(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
            }
            return true;
        }
    }
    return false;
}

// Waits `duration` (real time) unless the server stops first; false if it did.
bool pause_unless_stopping(std::chrono::milliseconds duration, const std::atomic<bool>& stopping) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stopping) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds::zero()) return true;
        // Sleeps in slices of at most 50 ms, so a server that is stopping does not wait out a long
        // pause.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return false;
}

// How much a paced connection has read since it was accepted.
struct Pace {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    size_t taken = 0;
};

// Appends what arrives next to `buf`; false on close. With `rate` (bytes per
// second) set, reads no more than `rate` times the time since the connection
// was accepted, however the bytes arrive and however long each wait lasts:
// the pace is the same on every socket stack and scheduler.
bool read_more(SocketHandle fd, std::string& buf, const std::atomic<bool>& stopping, size_t rate, Pace& pace) {
    char tmp[65536];
    while (!stopping) {
        size_t most = sizeof tmp;
        if (rate != 0) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pace.start).count();
            // The budget counts from the start of the connection, not from the last read. At 1000
            // bytes per second, 0.25 s in, 250 bytes are allowed; with 200 taken, this read may
            // take 50. Time lost in a long wait is therefore made up by a larger read.
            const auto allowed = static_cast<size_t>(static_cast<double>(rate) * seconds);
            if (allowed <= pace.taken) {
                if (!pause_unless_stopping(std::chrono::milliseconds(10), stopping)) return false;
                continue;
            }
            most = std::min(most, allowed - pace.taken);
        }
        // The 100 ms limit is there so that the loop looks at `stopping` again while a client
        // sends nothing.
        const int r = wait_readable(fd, 100);
        if (r < 0) return false;
        if (r == 0) continue;
        const auto n = ::recv(fd, tmp, static_cast<int>(most), 0);
        // Zero means the peer closed its side, and a negative value is an error; both end the
        // connection for the caller.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        pace.taken += static_cast<size_t>(n);
        return true;
    }
    return false;
}

std::string reason_phrase(int status) {
    static const std::map<int, std::string> phrases{{200, "OK"},
                                                    {204, "No Content"},
                                                    {301, "Moved Permanently"},
                                                    {302, "Found"},
                                                    {303, "See Other"},
                                                    {307, "Temporary Redirect"},
                                                    {308, "Permanent Redirect"},
                                                    {400, "Bad Request"},
                                                    {404, "Not Found"},
                                                    {408, "Request Timeout"},
                                                    {413, "Payload Too Large"},
                                                    {429, "Too Many Requests"},
                                                    {500, "Internal Server Error"},
                                                    {503, "Service Unavailable"}};
    const auto it = phrases.find(status);
    // A status outside the table still gets some text, so a test can use any number.
    return it == phrases.end() ? "Status" : it->second;
}

// False when the peer has gone.
bool send_all(SocketHandle fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // At most 1 MiB at a time, so the length fits the int that Winsock takes. send() may
        // accept less than it was given, hence the step by `n` and not by `chunk`.
        const size_t chunk = std::min<size_t>(data.size() - off, 1 << 20);
        const auto n = ::send(fd, data.data() + off, static_cast<int>(chunk), kSendFlags);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The Discord API version a path of the webhook shape is answered in (6 when
// it names none) and the webhook it names with the version left out; nullopt
// version for any other path, whose key is the path itself.
struct WebhookPath {
    std::optional<int> version;
    std::string key;
};

WebhookPath webhook_path(const std::string& target) {
    const std::string path = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string> s;
    // Starts at 1 to skip the leading slash, and the loop runs to path.size() so that the last
    // segment is closed too. "/api/v10/webhooks/1/abc?wait=true" loses its query and splits into
    // api, v10, webhooks, 1 and abc, which gives version 10 and the key "/api/webhooks/1/abc".
    size_t begin = 1;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            s.push_back(path.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    if (s.size() == 4 && s[0] == "api" && s[1] == "webhooks") return {6, path};
    // One to three digits after the 'v', so std::stoi has digits to read and cannot overflow.
    if (s.size() == 5 && s[0] == "api" && s[1].size() >= 2 && s[1].size() <= 4 && s[1][0] == 'v' &&
        std::all_of(s[1].begin() + 1, s[1].end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
        s[2] == "webhooks") {
        // The key is built without the version, so posts to one webhook through different versions
        // share one rate-limit bucket.
        return {std::stoi(s[1].substr(1)), "/api/webhooks/" + s[3] + "/" + s[4]};
    }
    return {std::nullopt, path};
}

// Whether the query of `target` says wait=true, as Discord reads it.
bool asks_to_wait(const std::string& target) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return false;
    // Appended, not "&" + substr(): MinGW's GCC 12 at -O3 warns falsely on
    // the insert that operator+ makes of it.
    std::string query = "&";
    // Without a '#' the count comes out larger than the text, and append stops at the end. The '&'
    // on both sides makes the search match whole parameters: "?a=1&wait=true" becomes
    // "&a=1&wait=true&", while "nowait=true" does not match.
    query.append(target, q + 1, target.find('#', q) - q - 1);
    query += '&';
    return query.find("&wait=true&") != std::string::npos || query.find("&wait=True&") != std::string::npos ||
           query.find("&wait=1&") != std::string::npos;
}

// The message Discord returns to a post that waits: the message object, with
// the post's text and its attachment's name and size.
std::string message_json(const ReceivedRequest& req, size_t number) {
    // "/api/webhooks/ID/TOKEN"
    const std::string key = webhook_path(req.target).key;
    // Counts on a key that starts with this prefix; serve() calls this only for paths that
    // webhook_path gave a version.
    const size_t id_at = std::string("/api/webhooks/").size();
    const std::string webhook_id = key.substr(id_at, key.find('/', id_at) - id_at);
    nlohmann::json attachments = nlohmann::json::array();
    if (req.content_type().rfind("multipart/form-data", 0) == 0) {
        for (const MultipartPart& part : req.parts()) {
            if (!part.has_filename) continue;
            // The id goes out as text, since a number of this size loses digits in a JSON reader
            // that stores doubles. Attachment and message ids start from different bases, so the
            // two differ for the same `number`.
            attachments.push_back({{"id", std::to_string(1300000000000000000ull + number)},
                                   {"filename", part.filename},
                                   {"size", part.body.size()},
                                   {"content_type", part.content_type}});
        }
    }
    const nlohmann::json message = {{"id", std::to_string(1200000000000000000ull + number)},
                                    {"type", 0},
                                    {"content", req.content()},
                                    {"channel_id", "1100000000000000001"},
                                    {"webhook_id", webhook_id},
                                    {"attachments", attachments}};
    // With the replace handler, a post that is not valid UTF-8 gets substitute characters. The
    // default handler would throw, and an exception leaving a worker thread ends the process.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Seconds rounded up to the millisecond, as Discord writes them: "1.234".
std::string seconds_up(double seconds) {
    char buf[32];
    // Rounded up so that a client which waits just this long does not come back early: 1.2341
    // becomes "1.235". The small amount taken off first keeps floating-point noise, such as
    // 1234.0000000002, from adding a whole millisecond.
    std::snprintf(buf, sizeof buf, "%.3f", std::ceil(std::max(0.0, seconds) * 1000.0 - 1e-6) / 1000.0);
    return buf;
}

}  // namespace

std::string url_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string ReceivedRequest::content_type() const {
    // serve() stores header names in lower case, so lookups must use lower case as well.
    auto it = headers.find("content-type");
    return it == headers.end() ? "" : it->second;
}

std::map<std::string, std::string> ReceivedRequest::form() const {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // A name without '=' gets an empty value, and a repeated name keeps its last one:
            // "a=1&b&a=2" gives a=2 and an empty b. Splitting comes before decoding, so an encoded
            // '&' or '=' stays inside its value.
            out[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

std::vector<MultipartPart> ReceivedRequest::parts() const {
    std::vector<MultipartPart> out;
    std::string boundary;
    if (!header_param(content_type(), "boundary", boundary)) return out;
    const std::string delim = "--" + boundary;
    // Whatever stands before the first delimiter is skipped. Each round begins with `pos` on a
    // delimiter; two dashes right after it mark the end of the body.
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        size_t header_end = body.find("\r\n\r\n", pos);
        if (header_end == std::string::npos) break;
        MultipartPart part;
        std::string headers = body.substr(pos, header_end - pos);
        size_t hpos = 0;
        while (hpos < headers.size()) {
            size_t eol = headers.find("\r\n", hpos);
            std::string line = headers.substr(hpos, eol == std::string::npos ? std::string::npos : eol - hpos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = lower(trim(line.substr(0, colon)));
                std::string value = trim(line.substr(colon + 1));
                if (name == "content-disposition") {
                    header_param(value, "name", part.name);
                    // An empty filename still sets has_filename, so field() treats such a part as
                    // a file and not as text.
                    part.has_filename = header_param(value, "filename", part.filename);
                } else if (name == "content-type") {
                    part.content_type = value;
                }
            }
            if (eol == std::string::npos) break;
            hpos = eol + 2;
        }
        size_t data_start = header_end + 4;
        // The CR LF before a delimiter belongs to the delimiter, not to the data, so binary
        // content keeps its exact length. A part with no delimiter after it is dropped, and those
        // before it are still returned.
        size_t next = body.find("\r\n" + delim, data_start);
        if (next == std::string::npos) break;
        part.body = body.substr(data_start, next - data_start);
        out.push_back(std::move(part));
        // Steps over that CR LF only, which leaves `pos` on the next "--boundary" as the loop
        // expects.
        pos = next + 2;
    }
    return out;
}

std::string ReceivedRequest::field(const std::string& name) const {
    // rfind with position 0 tests for a prefix, so the boundary after the media type does not
    // matter. A missing field and an empty one both give "".
    if (content_type().rfind("multipart/form-data", 0) == 0) {
        for (const auto& part : parts())
            if (part.name == name && !part.has_filename) return part.body;
        return "";
    }
    const auto fields = form();
    const auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
}

std::string ReceivedRequest::content() const { return field("content"); }

std::string ReceivedRequest::flags() const { return field("flags"); }

HttpTestServer::HttpTestServer(int port) {
    start_sockets();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ == kNoSocket) throw std::runtime_error("test server: no socket");
#ifndef _WIN32
    // (On Windows SO_REUSEADDR would let another socket take the port.)
    set_option(listen_fd_, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below then tells which one it was.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        close_socket(listen_fd_);
        throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and port_ is set.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    stopping_ = true;
    // The accept thread is joined first, so no worker can be added after the list is taken.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        // The list is moved out under the lock and joined without it: a worker that is still
        // running may need mutex_ to store its request, and joining while holding the lock would
        // deadlock.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
    close_socket(listen_fd_);
}

void HttpTestServer::set_redirect(int status, const std::string& location) {
    {
        std::lock_guard lock(mutex_);
        // The location is stored before the status, so a request that picks up the new redirect
        // status finds its location already there.
        location_ = location;
    }
    status_ = status;
}

void HttpTestServer::set_extra_headers(const std::string& lines) {
    std::lock_guard lock(mutex_);
    // Goes into the response head as it is, so each line must bring its own CR LF.
    extra_headers_ = lines;
}

void HttpTestServer::set_body(const std::string& body) {
    std::lock_guard lock(mutex_);
    // A body that is not empty also turns off the Discord-style answers in serve().
    body_ = body;
}

void HttpTestServer::set_bucket(int posts, double seconds) {
    std::lock_guard lock(mutex_);
    bucket_posts_ = posts;
    bucket_seconds_ = seconds;
    // Every webhook starts again with a full bucket. With `posts` at zero or below there is no
    // limit.
    buckets_.clear();
}

int HttpTestServer::bucket_answer(const std::string& target, int status, std::string& headers, std::string& body) {
    // Reads and changes the buckets without locking, so the caller must hold mutex_. It appends to
    // `headers` in both outcomes but fills `body` only on a refusal, which is how serve() tells
    // the two apart.
    const int limit = bucket_posts_;
    if (limit <= 0) return status;
    const WebhookPath path = webhook_path(target);
    // Uses the program's installed clock, so under a fake clock a window passes without real
    // waiting. The monotonic reading measures the window; the wall clock is used only for the
    // absolute reset time.
    const double now = kw::clock().monotonic();
    Bucket& bucket = buckets_[path.key];
    if (now >= bucket.reset_at) bucket = Bucket{};
    // The window starts at the first post of a full bucket.
    if (bucket.used == 0) bucket.reset_at = now + bucket_seconds_;
    const bool refused = bucket.used >= limit;
    // A refused post uses nothing, so `used` never passes the limit and Remaining never goes below
    // zero. With a limit of 5, the posts of one window report 4, 3, 2, 1 and 0 remaining, and the
    // sixth gets 429 until the window ends.
    if (!refused) bucket.used += 1;
    const double reset_after = bucket.reset_at - now;
    char reset_epoch[32];
    std::snprintf(reset_epoch, sizeof reset_epoch, "%.3f", kw::clock().now() + reset_after);
    headers += "X-RateLimit-Limit: " + std::to_string(limit) + "\r\nX-RateLimit-Remaining: " +
               std::to_string(limit - bucket.used) + "\r\nX-RateLimit-Reset: " + reset_epoch +
               "\r\nX-RateLimit-Reset-After: " + seconds_up(reset_after) +
               "\r\nX-RateLimit-Bucket: 5e1d4c0ffee\r\n";
    if (!refused) return status;
    ++rate_limited_;
    // Discord's versions before 8 (and a path without one) count in
    // milliseconds, later ones in seconds to the millisecond.
    const bool milliseconds = path.version && *path.version < 8;
    // A wait of 1.2345 s is written as 1235 for version 6 or 7 and as 1.235 for version 8 and up.
    // The same text goes into the header and the JSON body, so the two agree.
    const std::string wait = milliseconds ? std::to_string(static_cast<long long>(std::ceil(reset_after * 1000.0 - 1e-6)))
                                          : seconds_up(reset_after);
    headers += "Retry-After: " + wait + "\r\nX-RateLimit-Scope: user\r\n";
    body = R"({"message": "You are being rate limited.", "retry_after": )" + wait + R"(, "global": false})";
    return 429;
}

void HttpTestServer::set_drip(std::chrono::milliseconds interval, size_t bytes) {
    // The size is set before the interval because an interval above zero is what turns dripping
    // on; a worker that sees it on then finds the new size.
    drip_bytes_ = bytes;
    drip_interval_ms_ = interval.count();
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t HttpTestServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool HttpTestServer::wait_for_requests(size_t count, double timeout_seconds) const {
    std::unique_lock lock(mutex_);
    // Tests the requests that are already stored before it waits, so an early arrival is not
    // missed. It counts what is stored now, so take_requests() and clear() lower the number.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                        [&] { return requests_.size() >= count; });
}

size_t HttpTestServer::active_connections() const {
    std::lock_guard lock(mutex_);
    // Finished workers stay in the list until the next connection or the destructor, so the done
    // flags are counted and not the list's size.
    return static_cast<size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); }));
}

std::vector<ReceivedRequest> HttpTestServer::take_requests() {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedRequest> taken;
    // Reading and emptying happen under one lock; requests() followed by clear() could lose a
    // request that arrives between the two.
    taken.swap(requests_);
    return taken;
}

void HttpTestServer::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void HttpTestServer::accept_loop() {
    while (!stopping_) {
        // Waits 50 ms at a time, so the destructor's join is not held up by an accept that has no
        // client.
        if (wait_readable(listen_fd_, 50) <= 0) continue;
        const SocketHandle fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd == kNoSocket) continue;
        std::lock_guard lock(mutex_);
        // A long run makes thousands of connections: finished workers go now.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                // Joining under the lock cannot deadlock: setting the flag is the worker's last
                // step, and it takes no lock after that.
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // Shared by the thread and its list entry, so the flag stays valid when the vector moves
        // its entries. It is set after the socket is closed, so a connection counted as finished
        // is already shut on this side.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                close_socket(fd);
                                *done = true;
                            }),
                            done});
    }
}

void HttpTestServer::serve(SocketHandle fd) {
    std::string buf;
    Pace pace;
    while (!stopping_) {
        size_t header_end;
        // One read may hold part of the head, or the head and some of the body. What lies past the
        // blank line stays in `buf`, and the body steps below begin with it.
        while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, buf, stopping_, read_rate_, pace)) return;
        }
        ReceivedRequest req;
        std::string head = buf.substr(0, header_end);
        buf.erase(0, header_end + 4);
        size_t eol = head.find("\r\n");
        std::string request_line = head.substr(0, eol);
        size_t sp1 = request_line.find(' ');
        size_t sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        // The target is what lies between the first and the last space: in "POST /a HTTP/1.1"
        // those are at 4 and 7, which leaves the two characters "/a".
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = eol == std::string::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
            if (e == std::string::npos) break;
            pos = e + 2;
        }
        // A client that sent this header holds back its body until it gets the interim answer or
        // loses patience, so the answer must go out before the body is read. The other behaviours
        // leave it without one.
        if (lower(req.headers["expect"]) == "100-continue" && behaviour_ == Behaviour::Respond) {
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (lower(req.headers["transfer-encoding"]) == "chunked") {
            for (;;) {
                size_t line_end;
                while ((line_end = buf.find("\r\n")) == std::string::npos) {
                    if (!read_more(fd, buf, stopping_, read_rate_, pace)) return;
                }
                size_t size = std::stoul(buf.substr(0, line_end), nullptr, 16);
                // Waits for the size line, the data and the CR LF after it. For "5\r\nhello\r\n"
                // line_end is 1, so 10 bytes are needed, the data starts at offset 3 and all 10
                // are then dropped from `buf`.
                while (buf.size() < line_end + 2 + size + 2) {
                    if (!read_more(fd, buf, stopping_, read_rate_, pace)) return;
                }
                req.body.append(buf, line_end + 2, size);
                buf.erase(0, line_end + 2 + size + 2);
                // Tested after the erase, so the blank line behind the zero chunk is consumed as
                // well.
                if (size == 0) break;
            }
        } else {
            size_t length = 0;
            auto it = req.headers.find("content-length");
            if (it != req.headers.end()) length = std::stoul(it->second);
            // This case returns before the request is stored, so it shows up in resets_ and not in
            // requests(), and wait_for_requests() is not woken. With a length of 1000 the reset
            // comes once 500 bytes are in.
            if (behaviour_ == Behaviour::ResetMidBody) {
                // Half the body, then a reset: with SO_LINGER 0 the close
                // that follows sends RST instead of FIN.
                while (buf.size() < length / 2) {
                    if (!read_more(fd, buf, stopping_, read_rate_, pace)) return;
                }
                reset_on_close(fd);
                ++resets_;
                return;
            }
            while (buf.size() < length) {
                if (!read_more(fd, buf, stopping_, read_rate_, pace)) return;
            }
            req.body = buf.substr(0, length);
            buf.erase(0, length);
        }
        // Read once for the rest of the request, so a test that changes the behaviour meanwhile
        // cannot mix two answers.
        const Behaviour behaviour = behaviour_;
        int status = status_;
        std::string bucket_headers;
        std::string refusal_body;
        std::string message_body;
        {
            std::lock_guard lock(mutex_);
            // Only a normal answer uses up the bucket; resets, silence and dripping leave it
            // untouched.
            if (behaviour == Behaviour::Respond && drip_interval_ms_.load() == 0) {
                status = bucket_answer(req.target, status, bucket_headers, refusal_body);
                // A Discord-style answer needs a post the bucket let through, no body set by the
                // test, a status of 200 or 204, and a webhook path. Any other status the test set
                // goes out unchanged.
                if (refusal_body.empty() && answer_as_discord_ && body_.empty() && (status == 200 || status == 204) &&
                    webhook_path(req.target).version) {
                    // Discord's two answers to a post it took.
                    if (asks_to_wait(req.target)) {
                        status = 200;
                        message_body = message_json(req, ++messages_);
                    } else {
                        status = 204;
                    }
                }
            }
            if (behaviour == Behaviour::Respond) req.answered_status = status;
            // Stored before anything is sent, so a client that has its answer can count on the
            // request being recorded.
            requests_.push_back(req);
        }
        cv_.notify_all();
        // Unlike ResetMidBody, this comes after the whole request was read and recorded.
        if (behaviour == Behaviour::Reset) {
            reset_on_close(fd);
            return;
        }
        if (behaviour == Behaviour::Silent) {
            // Hold the connection open without a word until the server stops.
            while (!stopping_) {
                // Bytes that still arrive are read and dropped, so that a client closing its end
                // is noticed and the worker can finish early.
                if (wait_readable(fd, 100) > 0) {
                    char tmp[4096];
                    if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return;
                }
            }
            return;
        }
        if (const std::chrono::milliseconds interval(drip_interval_ms_.load()); interval.count() > 0) {
            const size_t bytes = drip_bytes_;
            // The full length is promised at the start, so the client keeps waiting while single
            // bytes trickle in: 20 bytes at 100 ms take about 2 s. The status here is 200 whatever
            // the test has set.
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) +
                                  "\r\nConnection: close\r\n\r\n")) {
                return;
            }
            for (size_t i = 0; i < bytes; ++i) {
                if (!pause_unless_stopping(interval, stopping_) || !send_all(fd, "x")) return;
            }
            return;
        }
        std::string more_headers = bucket_headers;
        // A 204 answer carries no body; otherwise the default is an empty JSON object, which a
        // client can parse.
        std::string body = status == 204 ? "" : "{}";
        // A refusal is complete as built, so it gets neither the test's extra headers nor a
        // Location.
        if (!refusal_body.empty()) {
            body = refusal_body;
            more_headers += "Content-Type: application/json\r\n";
        } else {
            std::lock_guard lock(mutex_);
            if (status >= 300 && status <= 399) more_headers += "Location: " + location_ + "\r\n";
            more_headers += extra_headers_;
            if (!message_body.empty()) {
                body = message_body;
                more_headers += "Content-Type: application/json\r\n";
            } else if (!body_.empty()) {
                body = body_;
                more_headers += "Content-Type: application/json\r\n";
            }
        }
        // The result is ignored because the connection ends here either way. "Connection: close"
        // tells the client that its next request needs a new connection.
        send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n" + more_headers +
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
    }
}

int refused_port() {
    start_sockets();
    // Linux hands out 32768-60999 by default, Windows 49152-65535.
    int lowest_ephemeral = 32768;
#ifndef _WIN32
    // Where this file does not exist, fopen fails and the default above stays.
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0;
        int high = 0;
        if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 1024) lowest_ephemeral = low;
        std::fclose(f);
    }
#endif
    // Staying below the ephemeral range keeps the system from giving the port to some outgoing
    // connection after it was chosen. With 32768 the choice runs from 16384 to 32767; with a range
    // starting at 50000 it would begin at 20000.
    const int first = std::min(20000, lowest_ephemeral / 2);
    // A random choice makes it unlikely that test processes running side by side get the same
    // port.
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> in_range(first, lowest_ephemeral - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = in_range(pick);
        const SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A bind that succeeds shows that the port was not in use; a taken one fails, and another
        // is drawn, up to 200 times.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close_socket(fd);  // bound, never listened: nothing accepts there now
        if (free) return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace kw::test
