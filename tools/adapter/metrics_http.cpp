// The status server's sockets: a listener and a stop pipe, polled by one
// thread; a client gets 2 s to send its request line and headers.
#include "metrics_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One bound serves two purposes. `answer` gives a client this long in total to deliver its request
// head, measured against a single deadline. `write_all` waits up to this long for each chance to
// send.
constexpr int request_time_limit_ms = 2000;
// `answer` checks this before each read of up to 1024 bytes, so a head with no blank line can grow
// to about 8192 + 1024 bytes before it is dropped without a reply.
constexpr size_t request_size_limit = 8192;

// Either sends every byte or stops without a report. Each send first waits for writability, and an
// `EINTR` retries from the same position. A poll timeout, an error or a zero-byte send ends the
// reply early. `MSG_NOSIGNAL` stops a client that already closed from raising `SIGPIPE` in the
// process.
void write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, request_time_limit_ms) <= 0) return;
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// An HTTP/1.0 reply that announces `Connection: close`, because `run` closes each connection after
// one answer. `Content-Length` counts the body's bytes, so a body of "ok\n" gives `Content-Length:
// 3`.
std::string response(const char *status, const std::string &content_type, const std::string &body) {
    return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

bool parse_host_port(const std::string &text, std::string *host, int *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    in_addr address{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) return false;
    const std::string digits = text.substr(colon + 1);
    // Allowing at most five unsigned digits keeps `stoi` from throwing or overflowing. "99999"
    // passes this check and is then refused below; "100000" is refused here.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(digits);
    if (value > 65535) return false;
    *host = text.substr(0, colon);
    *port = value;
    return true;
}

metrics_http::metrics_http(const std::string &address, handler serve) : serve_(std::move(serve)) {
    // An exception thrown from the constructor skips the destructor, so `fail` closes the listener
    // itself before throwing.
    auto fail = [&](const std::string &reason) {
        if (listener_ >= 0) close(listener_);
        throw std::runtime_error("cannot serve metrics on " + address + ": " + reason);
    };
    std::string host;
    int port = 0;
    if (!parse_host_port(address, &host, &port)) fail("not an IPv4 ADDRESS:PORT");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail(strerror(errno));
    const int on = 1;
    if (setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(strerror(errno));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    // The host already passed the same `inet_pton` call in `parse_host_port`, so the result is not
    // checked again.
    inet_pton(AF_INET, host.c_str(), &where.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) fail(strerror(errno));
    if (listen(listener_, 16) != 0) fail(strerror(errno));
    socklen_t length = sizeof where;
    // Reads the bound address back, so that `port_` holds the port the kernel chose when port 0
    // was asked for.
    if (getsockname(listener_, reinterpret_cast<sockaddr *>(&where), &length) != 0) fail(strerror(errno));
    port_ = ntohs(where.sin_port);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) fail(strerror(errno));
    // The thread starts last, once the listener and both pipe ends exist, because `run` polls them
    // at once.
    thread_ = std::thread(&metrics_http::run, this);
}

// Writing one byte to the pipe makes `run` return. The descriptors are closed only after `join`,
// so the thread never polls a closed descriptor.
metrics_http::~metrics_http() {
    const char stop = 1;
    if (write(stop_pipe_[1], &stop, 1) != 1) {
        // The pipe is ours and empty: this cannot fail; the thread would
        // otherwise be left polling, so close the listener under it.
        shutdown(listener_, SHUT_RDWR);
    }
    thread_.join();
    close(listener_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

// Connections are served one after another on this thread. A slow client holds back the next one
// for up to the request limit plus the write waits.
void metrics_http::run() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is checked before the listener, so a connection still pending at shutdown
        // is not accepted.
        if (p[1].revents != 0) return;
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, such as a client that already left, just goes back to polling.
        if (connection < 0) continue;
        answer(connection);
        close(connection);
    }
}

// Only the request line is used; the headers and any body are read only so that the end of the
// head can be found. Any early return leaves the reply unsent, and `run` then closes the
// connection.
void metrics_http::answer(int connection) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_time_limit_ms);
    // The head can end with either CRLF CRLF or a bare LF LF.
    while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || request.size() > request_size_limit) return;
        pollfd p{connection, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        char buffer[1024];
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    // For the line "GET /metrics?x=1 HTTP/1.0", the method is "GET" and the path is "/metrics",
    // because the query is cut off below.
    const std::string line = request.substr(0, request.find_first_of("\r\n"));
    const size_t space = line.find(' ');
    const size_t second = line.find(' ', space + 1);
    // The request line needs two spaces. "GET /" with no version gets a 400.
    if (space == std::string::npos || second == std::string::npos) {
        write_all(connection, response("400 Bad Request", "text/plain", "bad request\n"));
        return;
    }
    const std::string method = line.substr(0, space);
    std::string path = line.substr(space + 1, second - space - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" && method != "HEAD") {
        write_all(connection, response("405 Method Not Allowed", "text/plain", "only GET\n"));
        return;
    }
    std::string body, content_type = "text/plain";
    // `serve_` runs on this server thread, not on the thread that built the object.
    if (!serve_(path, &body, &content_type)) {
        write_all(connection,
                  response("404 Not Found", "text/plain", "not found: try /metrics or /status\n"));
        return;
    }
    std::string reply = response("200 OK", content_type, body);
    // For HEAD, the body is cut away but the headers stay, so `Content-Length` still gives the
    // size of a GET body.
    if (method == "HEAD") reply.resize(reply.size() - body.size());
    write_all(connection, reply);
}
