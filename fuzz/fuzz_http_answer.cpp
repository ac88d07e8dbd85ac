// The webhook client's handling of a server's answer: a server thread on
// 127.0.0.1 reads each request and answers with the input's raw bytes, then
// closes. The post never crashes or hangs past its time-out, and its failure
// text never holds the URL's token.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "delivery/answer_verdict.h"
#include "discord/http_post.h"

namespace {

constexpr const char* TOKEN = "Fz9-tokenPart_ThatMustNeverBePrinted0123456789";

std::mutex answer_mutex;
std::string answer;

// Reads one request (headers, then Content-Length bytes of body), giving up
// when the client goes quiet or closes.
void read_request(int fd) {
    std::string request;
    char buffer[4096];
    size_t needed = std::string::npos;
    while (needed == std::string::npos || request.size() < needed) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (needed == std::string::npos && end != std::string::npos) {
            size_t length = 0;
            const size_t at = request.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
            needed = end + 4 + length;
        }
    }
}

void serve(int listener) {
    while (true) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        read_request(fd);
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(answer_mutex);
            reply = answer;
        }
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

int start_server() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("http_answer: server");
        std::abort();
    }
    std::thread(serve, listener).detach();
    return ntohs(address.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string url = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return "http://127.0.0.1:" + std::to_string(start_server()) + "/api/webhooks/1234567890/" + TOKEN;
    }();
    {
        std::lock_guard<std::mutex> lock(answer_mutex);
        answer.assign(reinterpret_cast<const char*>(data), size);
    }
    const auto timeout = std::chrono::milliseconds(300);
    const auto whole = std::chrono::milliseconds(2000);
    const auto start = std::chrono::steady_clock::now();
    const kw::PostOutcome outcome =
        kw::http_post(url, "content", std::nullopt, timeout, whole, /*check_status=*/true);
    const auto took = std::chrono::steady_clock::now() - start;
    if (outcome.error.find(TOKEN) != std::string::npos) {
        std::fprintf(stderr, "http_answer: the token is in the failure text\n");
        std::abort();
    }
    // A redirect or a failing status (300 to 599) is never a delivery.
    if (outcome.ok && outcome.status >= 300 && outcome.status <= 599) {
        std::fprintf(stderr, "http_answer: status %ld counted as delivered\n", outcome.status);
        std::abort();
    }
    // The outbox counts only a 2xx as delivered, and a wait the server asks
    // for is a number of seconds within the outbox's cap.
    const kw::DeliveryVerdict verdict = kw::judge_outcome(outcome);
    if (verdict.kind == kw::DeliveryVerdict::Kind::Delivered && (outcome.status < 200 || outcome.status > 299)) {
        std::fprintf(stderr, "http_answer: status %ld delivered to the outbox\n", outcome.status);
        std::abort();
    }
    if (verdict.server_wait &&
        !(*verdict.server_wait >= 0.0 && *verdict.server_wait <= kw::MAX_SERVER_WAIT_SEC)) {
        std::fprintf(stderr, "http_answer: server wait %f out of bounds\n", *verdict.server_wait);
        std::abort();
    }
    // The bound on the whole post ends it, with some room for the reading
    // around it.
    if (took > whole + 5 * timeout) {
        std::fprintf(stderr, "http_answer: the post took %lld ms\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        std::abort();
    }
    return 0;
}
