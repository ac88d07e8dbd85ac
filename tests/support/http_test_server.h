#pragma once
// A loopback HTTP/1.1 server for tests. It keeps every request's raw body and
// parses form-urlencoded and multipart bodies itself, keeping the parts in the
// order they arrived.
//
// It answers as Discord does a webhook: each path (a webhook; the API version
// in it aside) has a bucket of posts, 5 per 2 s unless set otherwise, that
// fills again 2 s after the first post that found it full; every answer
// carries the bucket's headers (X-RateLimit-Limit, -Remaining, -Reset,
// -Reset-After in seconds, -Bucket), and a post that finds the bucket empty
// is answered 429 with Discord's JSON body. The 429's "retry_after" (body) and
// Retry-After (header) are milliseconds on a path of Discord's webhook shape
// without a version, or with a version below 8 (/api/webhooks/ID/TOKEN,
// /api/v6/...), and seconds on any other path. Time is the installed clock's
// (kw::clock().monotonic()), so that a test on the fake clock moves the
// bucket's time too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::test {

// A socket: Winsock's SOCKET on Windows, a file descriptor elsewhere.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

struct MultipartPart {
    std::string name;
    std::string filename;      // empty when the part has none
    bool has_filename = false;
    std::string content_type;  // empty when the part has none
    std::string body;
};

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int answered_status = 0;  // the status sent back; 0 when none was (silent, reset)
    std::string content_type() const;
    // Fields of an application/x-www-form-urlencoded body, decoded.
    std::map<std::string, std::string> form() const;
    // Parts of a multipart/form-data body, in order.
    std::vector<MultipartPart> parts() const;
    // The message text: the `content` field of a form body, or the `content`
    // part of a multipart one; empty when there is none.
    std::string content() const;
    // A text field `name` of either form (a multipart part without a file
    // name); empty when there is none.
    std::string field(const std::string& name) const;
    // The message's `flags` field as sent ("4096"); empty when there is none.
    std::string flags() const;
};

class HttpTestServer {
public:
    // Respond: the status set; Silent: read, never answer (until the server
    // stops or the client gives up); Reset: read the whole request, then reset
    // the connection instead of answering; ResetMidBody: read the head and part
    // of the body, then reset (RST, SO_LINGER 0); the request is not kept.
    enum class Behaviour { Respond, Silent, Reset, ResetMidBody };

    // Listens on 127.0.0.1, on `port` (0: a free one). Throws when it cannot.
    explicit HttpTestServer(int port = 0);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path = "/webhook") const;

    // Status for the following requests (default 204). A 200 or 204 without a
    // body set, to a path of Discord's webhook shape, is answered as Discord
    // answers a post it took: 200 with the message (JSON: id, type, content,
    // channel_id, webhook_id, attachments) when the query says wait=true, 204
    // with nothing otherwise; set_answer_as_discord(false) answers exactly the
    // status set (a relay or a portal that drops the wait).
    void set_status(int status) { status_ = status; }
    void set_answer_as_discord(bool on) { answer_as_discord_ = on; }
    void set_behaviour(Behaviour b) { behaviour_ = b; }
    // Header lines, each ending in CRLF, added to the following answers
    // ("Retry-After: 30\r\n", say); empty: none.
    void set_extra_headers(const std::string& lines);
    // Body of the following answers (with a JSON content type); empty: "{}"
    // (nothing for 204), as before.
    void set_body(const std::string& body);
    // Connections reset in the middle of a body so far.
    size_t resets() const { return resets_; }
    // Answers the following requests with `status` (a 3xx) and a Location
    // header naming `location`.
    void set_redirect(int status, const std::string& location);
    // Answers the following requests with 200, its status line and headers at
    // once, then a body of `bytes` bytes one byte every `interval`.
    // interval 0: the whole answer at once (the default).
    void set_drip(std::chrono::milliseconds interval, size_t bytes);
    // Reads request bodies at most `bytes_per_second` (0: as fast as they come).
    void set_read_rate(size_t bytes_per_second) { read_rate_ = bytes_per_second; }
    // The bucket: `posts` per `seconds` on each path; posts 0: no bucket, no
    // rate-limit headers (the answers are exactly what the test set).
    void set_bucket(int posts, double seconds = 2.0);
    // Posts answered 429 because they found the bucket empty.
    size_t rate_limited() const { return rate_limited_; }

    std::vector<ReceivedRequest> requests() const;
    size_t request_count() const;
    // Waits (real time) until at least `count` requests arrived.
    bool wait_for_requests(size_t count, double timeout_seconds) const;
    void clear();
    // The requests so far, removed from the server in the same step.
    std::vector<ReceivedRequest> take_requests();
    // Connections still being served (their threads still run).
    size_t active_connections() const;

private:
    void accept_loop();
    void serve(SocketHandle fd);

    SocketHandle listen_fd_{};
    int port_ = 0;
    std::atomic<int> status_{204};
    std::atomic<bool> answer_as_discord_{true};
    size_t messages_ = 0;  // guarded by mutex_
    std::atomic<Behaviour> behaviour_{Behaviour::Respond};
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> drip_interval_ms_{0};
    std::atomic<size_t> drip_bytes_{0};
    std::atomic<size_t> read_rate_{0};
    std::atomic<size_t> resets_{0};
    std::atomic<size_t> rate_limited_{0};
    // The bucket of each path; guarded by mutex_.
    struct Bucket {
        int used = 0;
        double reset_at = 0.0;  // monotonic seconds
    };
    int bucket_posts_ = 5;         // guarded by mutex_
    double bucket_seconds_ = 2.0;  // guarded by mutex_
    std::map<std::string, Bucket> buckets_;
    // The status and headers of the answer to a request for `target`, taking
    // its place in the bucket; `body` becomes the 429's when it is refused.
    int bucket_answer(const std::string& target, int status, std::string& headers, std::string& body);
    std::string location_;       // guarded by mutex_
    std::string extra_headers_;  // guarded by mutex_
    std::string body_;           // guarded by mutex_
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<ReceivedRequest> requests_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;  // finished ones are joined at the next accept
    std::vector<int> open_fds_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused). It is
// drawn below the system's range of ephemeral ports, so that no socket bound
// to port 0 and no outgoing connection (of this test or one beside it) takes
// it while the test relies on it being free, and a server may open on it later.
int refused_port();

std::string url_decode(const std::string& text);

}  // namespace kw::test
