#pragma once
// A loopback HTTP/1.1 server for tests. It keeps every request's raw body and
// parses form-urlencoded and multipart bodies itself, keeping the parts in the
// order they arrived.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::test {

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
};

class HttpTestServer {
public:
    // Respond: the status set; Silent: read, never answer (until the server
    // stops or the client gives up); Reset: read, then reset the connection.
    enum class Behaviour { Respond, Silent, Reset };

    HttpTestServer();  // listens on 127.0.0.1, a free port
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path = "/webhook") const;

    // Status for the following requests (default 204).
    void set_status(int status) { status_ = status; }
    void set_behaviour(Behaviour b) { behaviour_ = b; }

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
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> status_{204};
    std::atomic<Behaviour> behaviour_{Behaviour::Respond};
    std::atomic<bool> stopping_{false};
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

// A port on 127.0.0.1 where nothing listens (connections are refused).
int refused_port();

std::string url_decode(const std::string& text);

}  // namespace kw::test
