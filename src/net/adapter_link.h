// The process-wide link node for network devices, and the per-connection
// rendezvous that turns the node's callbacks into a blocking request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace veska {
class Veska;
enum class link_choice : uint8_t;
} // namespace veska

// The adapter cannot reach the device.
struct DeviceLost : std::runtime_error {
    DeviceLost() : std::runtime_error("the adapter cannot reach the device") {}
};

// No link connection to the adapter could be opened; the text says why and
// what to do.
struct LinkFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The link connection to the adapter has ended.
struct ConnectionLost : std::runtime_error {
    ConnectionLost() : std::runtime_error("the link connection to the adapter has ended") {}
};

// No reply came within the reply limit; the connection has been ended so
// that a late reply can never answer a later request.
struct ReplyTimeout : std::runtime_error {
    ReplyTimeout() : std::runtime_error("no reply from the adapter within the reply limit") {}
};

// The adapter answers a device request within about 15 s even for a serial
// device that stays silent; past this limit it is not going to answer.
constexpr std::chrono::seconds reply_limit{30};

// The adapter protocol has no request id: a message is taken as the reply
// only while a request waits, and only when the request's matcher finds it
// fits. The matcher returns why a message does not fit, or an empty text.
using reply_matcher_t = std::function<std::string(const std::vector<uint8_t> &message)>;

class ConnectionDuctTape {
  public:
    ConnectionDuctTape(veska::Veska *node, uint32_t connection_id)
        : node_(node), connection_id_(connection_id) {}

    // Sends one message and waits for the reply on this connection; anything
    // else that arrives meanwhile is logged and dropped. Throws
    // ConnectionLost, ReplyTimeout, or the send failure.
    std::vector<uint8_t> send_request_and_wait_response(const std::vector<uint8_t> &message,
                                                        const reply_matcher_t &matches,
                                                        std::chrono::milliseconds limit = reply_limit);
    // Ends the link connection; returns once the end has been noticed.
    void disconnect();

    uint32_t connection_id() const { return connection_id_; }

  private:
    friend class VeskaWrapperSingleton;

    std::mutex mutex_;
    veska::Veska *node_;
    std::condition_variable condition_;
    std::vector<uint8_t> reply_;
    const reply_matcher_t *waiting_ = nullptr; // the waiting request's matcher
    uint32_t connection_id_;
    bool reply_ready_ = false;
    bool connection_lost_ = false;
    bool listed_ = false; // in the wrapper's table: dropping it must end the link
};

class VeskaWrapperSingleton {
  public:
    static VeskaWrapperSingleton &instance();

    // Opens a link connection to the adapter at host (empty: by discovery)
    // in the link versions of choice, within limit when it is not 0; throws
    // LinkFailure when it cannot. The returned reference is the only strong
    // one; dropping it disconnects.
    std::shared_ptr<ConnectionDuctTape> connect(const char *host, std::chrono::milliseconds limit,
                                                veska::link_choice choice);

    veska::Veska &node() { return *node_; }

  private:
    VeskaWrapperSingleton();

    // The node's handlers: a reply for the connection's waiting request, and a link's end.
    void on_veska_data_received(uint32_t connection_id, std::vector<uint8_t> bytes);
    void on_veska_disconnect(uint32_t connection_id);

    // The listed connection for the id, or null. A look-up shares the table
    // lock with other deliveries; a removal takes it alone.
    std::shared_ptr<ConnectionDuctTape> find_connection(uint32_t connection_id);
    std::shared_ptr<ConnectionDuctTape> remove_connection(uint32_t connection_id);

    std::unique_ptr<veska::Veska> node_;
    // Shared by reply deliveries, which only look up: links of different
    // devices do not queue behind each other.
    std::shared_mutex table_mutex_;
    std::map<uint32_t, std::weak_ptr<ConnectionDuctTape>> table_;
};

// Sends with a short retry, pausing at most limit milliseconds in all;
// throws when the send still fails.
void adaptive_wait_send(veska::Veska *node, uint32_t connection_id, std::vector<uint8_t> message,
                        unsigned long limit);
