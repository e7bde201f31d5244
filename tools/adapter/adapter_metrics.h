// What the adapter counts, for GET /metrics (Prometheus text format) and
// GET /status (JSON). Every member may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the secure link node knows at the moment of a scrape.
struct link_counts {
    std::map<int, uint64_t> open_by_version;           // link version -> links open
    std::map<std::string, uint64_t> refused_by_reason; // since the start
    unsigned handshakes_in_progress = 0;
    uint64_t handshakes_failed = 0;
};

class adapter_metrics {
  public:
    adapter_metrics();

    // A device the adapter serves; state is "configured", "open", "lost" or
    // "reopened". Devices not named in set_devices are dropped.
    void set_devices(const std::vector<uint32_t> &serials);
    void device_state(uint32_t serial, const std::string &state);
    // One device request with its result code and how long it took.
    void request_done(uint32_t serial, int result, double seconds);

    std::string prometheus_text(const link_counts &links) const;
    std::string status_json(const link_counts &links) const;

    // Upper bounds of the request latency histogram's buckets, in seconds.
    static const std::vector<double> &latency_buckets();

  private:
    struct device {
        std::string state = "configured";
        std::map<int, uint64_t> requests_by_result;
        std::vector<uint64_t> latency_counts; // per bucket, not cumulative; last: +Inf
        double latency_sum = 0;
        uint64_t latency_count = 0;
    };
    mutable std::mutex mutex_;
    time_t start_time_;
    std::map<uint32_t, device> devices_;
};
