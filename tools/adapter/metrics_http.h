// A small HTTP server for the adapter's status: GET /metrics and GET /status,
// one connection at a time on a thread of its own, each connection closed
// after its answer. Sockets live in metrics_http.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class metrics_http {
  public:
    // The body for a path, or false for 404; *content_type is set with it.
    using handler =
        std::function<bool(const std::string &path, std::string *body, std::string *content_type)>;

    // address "HOST:PORT" (a dotted IPv4 address; port 0 picks a free one).
    // Throws std::runtime_error "cannot serve metrics on ADDRESS: reason".
    metrics_http(const std::string &address, handler serve);
    ~metrics_http();
    metrics_http(const metrics_http &) = delete;
    metrics_http &operator=(const metrics_http &) = delete;

    int port() const { return port_; }

  private:
    void run();
    void answer(int connection);

    handler serve_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

// "HOST:PORT" with a dotted IPv4 host and a port 0 to 65535; false otherwise.
bool parse_host_port(const std::string &text, std::string *host, int *port);
