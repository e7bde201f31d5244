// Serves one simulated device on a pseudo-terminal or a loopback UDP port,
// from a thread of its own, until stopped.
#pragma once

#include "sim_device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovix_sim {

// One piece of what the device sends, after a pause.
struct Piece {
    unsigned after_ms;
    std::string bytes;
};
// Turns each answer into the pieces that go on the line: a device that
// misbehaves on purpose (repeats, corrupts or drops answers).
using AnswerShaper = std::function<std::vector<Piece>(const std::string &answer)>;

class Server {
  public:
    virtual ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Runs f on the device, never during an answer.
    template <typename F> auto with_device(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(device_);
    }
    // Ends the serving thread; idempotent.
    void stop();
    // The URI an application opens the device by.
    virtual std::string uri() const = 0;
    // Each answer is sent this long after its request was complete.
    void set_answer_delay(unsigned milliseconds) { answer_delay_ms_ = milliseconds; }
    // Set before the first request; none sends each answer as it is.
    void set_answer_shaper(AnswerShaper shaper);
    // Answers whose every piece has been sent.
    unsigned answers_sent() const { return answers_sent_; }

  protected:
    explicit Server(Device device);
    void start(int fd);
    // Receives one chunk from fd, feeds it, sends the answer; false ends serving.
    virtual bool serve_once(int fd) = 0;
    // The pieces to send for the bytes received (none when nothing is answered).
    std::vector<Piece> feed(const uint8_t *data, size_t size);
    // Sends each piece after its pause; false when send fails.
    bool send_pieces(const std::vector<Piece> &pieces, const std::function<bool(const std::string &)> &send);

  private:
    void run(int fd);
    // Sleeps, unless the server stops meanwhile.
    void pause(unsigned milliseconds);

    std::mutex mutex_;
    Device device_;
    std::atomic<unsigned> answer_delay_ms_{0};
    AnswerShaper shaper_; // guarded by mutex_
    std::atomic<unsigned> answers_sent_{0};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A pseudo-terminal whose slave path any application opens as a serial port.
class PtyServer : public Server {
  public:
    explicit PtyServer(Device device = Device());
    ~PtyServer() override;
    const std::string &path() const { return path_; }
    std::string uri() const override { return "com:" + path_; }

  private:
    bool serve_once(int fd) override;
    int master_ = -1;
    int slave_ = -1; // kept open so the line stays up while no client has it open
    std::string path_;
};

// A UDP socket (on 127.0.0.1 unless told otherwise); every datagram is part of one byte stream and
// each answer goes back to the sender of the datagram that completed it.
class UdpServer : public Server {
  public:
    // Port 0 picks a free one; host is a dotted IPv4 address to bind to.
    explicit UdpServer(uint16_t port = 0, Device device = Device(), const std::string &host = "127.0.0.1");
    ~UdpServer() override;
    uint16_t port() const { return port_; }
    std::string uri() const override { return "udp://" + host_ + ":" + std::to_string(port_); }

  private:
    bool serve_once(int fd) override;
    std::string host_;
    int socket_ = -1;
    uint16_t port_ = 0;
};

} // namespace tovix_sim
