// The far end of a pseudo-terminal, played by the test: it reads exactly
// what the library put on the line and answers with scripted bytes, so
// faults (silence, error codes, lead-in, split writes, hang-up) are easy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class PtyPeer {
  public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    const std::string &path() const { return path_; }
    std::string uri() const { return "com:" + path_; }

    // Exactly n bytes from the library; fewer if none came for timeout_ms.
    std::string read(size_t n, int timeout_ms = 3000);
    // Everything the library sends until the line has been quiet for quiet_ms.
    std::string drain(int quiet_ms = 100);
    void send(const std::string &bytes);
    // One byte per write, with a short pause between them.
    void send_bytewise(const std::string &bytes);
    // Answers a resynchronisation: takes the 64 zeros, sends one zero.
    bool answer_zerosync();
    // Closes the master side: the library's port is hung up.
    void hang_up();

  private:
    int master_ = -1;
    int slave_ = -1; // keeps the line up between the library's opens
    std::string path_;
};

// A device frame: code, then payload and its CRC (low byte first) when there is a payload.
std::string frame(const std::string &code, const std::string &payload = "");
std::string bytes(std::initializer_list<int> values);
