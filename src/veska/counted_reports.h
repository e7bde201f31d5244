// Reports that a peer could multiply (refused connections, frames that fail
// authentication): counted where they happen, which costs a lock and no I/O,
// and written by a thread of their own at most once a second per kind, with
// the count: "refused 1372 connections from 127.0.0.1 in the last second:
// too many handshakes from that address".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

namespace veska {

class counted_reports {
  public:
    using deliver_t = std::function<void(const std::string &line)>;
    explicit counted_reports(deliver_t deliver) : deliver_(std::move(deliver)) {}
    // Delivers what is still counted, then stops the thread.
    ~counted_reports();
    counted_reports(const counted_reports &) = delete;
    counted_reports &operator=(const counted_reports &) = delete;

    // One event of a kind, for example ("refused", "connection", "127.0.0.1",
    // "key not found"); address may be empty. Never waits for a delivery.
    void count(const char *verb, const char *noun, const std::string &address, const std::string &reason);

    // Every event of one verb and noun counted so far, by reason.
    std::map<std::string, unsigned long> totals(const std::string &verb, const std::string &noun) const;

    // Distinct addresses counted per second and reason; the rest are counted
    // together as "other addresses", so spoofed senders cannot grow the table.
    // The running totals keep at most as many reasons, the rest under
    // "other reasons".
    static constexpr size_t max_kinds = 256;

  private:
    using clock = std::chrono::steady_clock;
    using kind =
        std::tuple<std::string, std::string, std::string, std::string>; // verb, noun, address, reason
    struct tally {
        unsigned long count = 0;
        clock::time_point due; // not before the last delivery of this kind plus a second
    };
    void run();

    deliver_t deliver_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<kind, tally> tallies_;
    std::map<std::tuple<std::string, std::string, std::string>, unsigned long> totals_; // verb, noun, reason
    bool stopping_ = false;
    std::thread thread_; // started by the first count
};

} // namespace veska
