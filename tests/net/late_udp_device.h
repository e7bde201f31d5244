// A UDP device on loopback that answers each request only after a pause,
// and a request kept in flight on it, so that a test can act meanwhile.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tovix.h"

class LateUdpDevice {
  public:
    explicit LateUdpDevice(std::chrono::milliseconds pause) : pause_(pause) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LateUdpDevice() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string uri() const { return "udp://127.0.0.1:" + std::to_string(port_); }

  private:
    // Answers a request's code with 16 zero bytes and a CRC (not checked).
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t request[300];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n = recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from), &size);
            if (n < 4) continue;
            std::this_thread::sleep_for(pause_);
            uint8_t answer[4 + 16 + 2] = {};
            memcpy(answer, request, 4);
            sendto(fd_, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), size);
        }
    }

    std::chrono::milliseconds pause_;
    int fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads line A of an open device on a thread of its own; the result is
// known once the request has ended.
class RequestInFlight {
  public:
    explicit RequestInFlight(int handle)
        : thread_([this, handle] {
              channel_for_line_t line{};
              result_ = tovix_get_channel_for_line_a(handle, &line);
          }) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // it waits at the adapter now
    }
    ~RequestInFlight() {
        if (thread_.joinable()) thread_.join();
    }
    int result() {
        thread_.join();
        return result_;
    }

  private:
    std::atomic<int> result_{1};
    std::thread thread_;
};
