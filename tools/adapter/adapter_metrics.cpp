// The adapter's counters, written out as Prometheus text and as JSON.
#include "adapter_metrics.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The codes named here get their names, and any other code is shown by its number, e.g.
// "result_-2".
std::string result_name(int result) {
    switch (result) {
    case 0:
        return "result_ok";
    case -1:
        return "result_error";
    case -3:
        return "result_value_error";
    case -4:
        return "result_nodevice";
    case -5:
        return "result_timeout";
    default:
        return "result_" + std::to_string(result);
    }
}

// Uppercase hex with no leading zeros, as in the adapter's own log lines.
std::string hex_serial(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof text, "%X", serial);
    return text;
}

// A label value or JSON string: our reasons and states are plain text, but
// quotes, backslashes and control characters are escaped all the same.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Six significant digits: 0.0025 stays "0.0025", 30 gives "30", and 1.23456789 gives "1.23457".
std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

// Fourteen upper bounds in seconds, in ascending order. A device's counts hold one more slot for
// anything above 30 seconds.
const std::vector<double> &adapter_metrics::latency_buckets() {
    static const std::vector<double> buckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
    return buckets;
}

adapter_metrics::adapter_metrics() : start_time_(time(nullptr)) {}

// Counters of serials still listed are moved over, new serials start from a default device, and
// serials left out are dropped.
void adapter_metrics::set_devices(const std::vector<uint32_t> &serials) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<uint32_t, device> kept;
    for (uint32_t serial : serials) {
        auto it = devices_.find(serial);
        kept[serial] = it != devices_.end() ? std::move(it->second) : device{};
    }
    devices_ = std::move(kept);
}

void adapter_metrics::device_state(uint32_t serial, const std::string &state) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(serial);
    if (it != devices_.end()) it->second.state = state;
}

// A request for an unknown serial is not counted. The bucket is the first bound not below seconds:
// 0.003 passes 0.001 and 0.0025 and lands in bucket 2 (0.005), and exactly 0.005 lands there too.
// resize only grows the counts on a device's first request.
void adapter_metrics::request_done(uint32_t serial, int result, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(serial);
    if (it == devices_.end()) return;
    device &d = it->second;
    ++d.requests_by_result[result];
    const auto &bounds = latency_buckets();
    d.latency_counts.resize(bounds.size() + 1);
    size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket])
        ++bucket;
    ++d.latency_counts[bucket];
    d.latency_sum += seconds;
    ++d.latency_count;
}

// Each family is written with its HELP and TYPE lines even when it has no samples.
std::string adapter_metrics::prometheus_text(const link_counts &links) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    auto header = [&](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    header("tovix_adapter_start_time_seconds", "gauge", "Start time of the process since the epoch.");
    out += "tovix_adapter_start_time_seconds " + std::to_string(static_cast<long long>(start_time_)) + "\n";
    header("tovix_adapter_links_open", "gauge", "Links open, by link version.");
    for (const auto &[version, count] : links.open_by_version)
        out += "tovix_adapter_links_open{version=\"" + std::to_string(version) + "\"} " +
               std::to_string(count) + "\n";
    header("tovix_adapter_links_refused_total", "counter", "Links refused, by reason.");
    for (const auto &[reason, count] : links.refused_by_reason)
        out += "tovix_adapter_links_refused_total{reason=" + quoted(reason) + "} " + std::to_string(count) +
               "\n";
    header("tovix_adapter_handshakes_in_progress", "gauge", "Handshakes running now.");
    out += "tovix_adapter_handshakes_in_progress " + std::to_string(links.handshakes_in_progress) + "\n";
    header("tovix_adapter_handshakes_failed_total", "counter", "Handshakes that failed.");
    out += "tovix_adapter_handshakes_failed_total " + std::to_string(links.handshakes_failed) + "\n";
    header("tovix_adapter_device_state", "gauge", "1 for the state each device is in.");
    for (const auto &[serial, d] : devices_)
        out += "tovix_adapter_device_state{serial=\"" + hex_serial(serial) + "\",state=" + quoted(d.state) +
               "} 1\n";
    header("tovix_adapter_requests_total", "counter", "Device requests, by device and result.");
    for (const auto &[serial, d] : devices_)
        for (const auto &[result, count] : d.requests_by_result)
            out += "tovix_adapter_requests_total{serial=\"" + hex_serial(serial) + "\",result=\"" +
                   result_name(result) + "\"} " + std::to_string(count) + "\n";
    header("tovix_adapter_request_duration_seconds", "histogram", "Device request latency, by device.");
    const auto &bounds = latency_buckets();
    for (const auto &[serial, d] : devices_) {
        const std::string label = "serial=\"" + hex_serial(serial) + "\"";
        uint64_t cumulative = 0;
        // The counts are stored per bucket and summed here, because each Prometheus bucket counts
        // everything up to its bound. A device with no requests yet has empty counts and shows
        // zeros. The last line, le="+Inf", equals the total count.
        for (size_t i = 0; i <= bounds.size(); ++i) {
            cumulative += i < d.latency_counts.size() ? d.latency_counts[i] : 0;
            const std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
            out += "tovix_adapter_request_duration_seconds_bucket{" + label + ",le=\"" + le + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "tovix_adapter_request_duration_seconds_sum{" + label + "} " + number(d.latency_sum) + "\n";
        out += "tovix_adapter_request_duration_seconds_count{" + label + "} " +
               std::to_string(d.latency_count) + "\n";
    }
    return out;
}

// links_open adds up the open links of every version. Refusals and failed handshakes appear only
// in the Prometheus text.
std::string adapter_metrics::status_json(const link_counts &links) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t links_open = 0;
    for (const auto &entry : links.open_by_version)
        links_open += entry.second;
    std::string out = "{\"start_time\": " + std::to_string(static_cast<long long>(start_time_)) +
                      ", \"links_open\": " + std::to_string(links_open) +
                      ", \"handshakes_in_progress\": " + std::to_string(links.handshakes_in_progress) +
                      ", \"devices\": [";
    // The separator is empty before the first device, so no comma comes first.
    const char *separator = "";
    for (const auto &[serial, d] : devices_) {
        out += separator;
        separator = ", ";
        out += "{\"serial\": \"" + hex_serial(serial) + "\", \"state\": " + quoted(d.state) +
               ", \"requests\": {";
        const char *inner = "";
        for (const auto &[result, count] : d.requests_by_result) {
            out += inner + ("\"" + result_name(result) + "\": ") + std::to_string(count);
            inner = ", ";
        }
        out += "}}";
    }
    return out + "]}\n";
}
