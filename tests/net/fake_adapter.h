// A secure link server node on port 49150 that answers the adapter protocol
// as each test tells it to, and records what it received.
#pragma once

#include "net/adapter_messages.h"

#include <veska/veska.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct received_message {
    uint32_t connection_id;
    std::vector<uint8_t> bytes;
};

class FakeAdapter {
  public:
    // Replies to one message; an empty list sends nothing.
    using responder_t =
        std::function<std::vector<std::vector<uint8_t>>(uint32_t, const std::vector<uint8_t> &)>;

    FakeAdapter();
    ~FakeAdapter();

    void set_responder(responder_t responder);
    std::vector<received_message> received();
    std::vector<uint32_t> disconnects();
    // Waits until a message of the given type has arrived (true) or 5 s passed.
    bool wait_for_type(uint32_t type);
    bool wait_for_disconnects(size_t count);
    veska::Veska &node() { return *node_; }

    // The answers of a well-behaved adapter.
    static std::vector<std::vector<uint8_t>> standard_reply(uint32_t, const std::vector<uint8_t> &message);
    static std::vector<uint8_t> reply(uint32_t serial, int32_t result, const std::vector<uint8_t> &response);

  private:
    static void on_data(uint32_t id, std::vector<uint8_t> bytes);
    static void on_disconnect(uint32_t id);

    // Deleted explicitly: handlers still running while it stops use it.
    veska::Veska *node_;
    std::mutex mutex_;
    std::condition_variable changed_;
    responder_t responder_;
    std::vector<received_message> received_;
    std::vector<uint32_t> disconnects_;
};

// The type and serial number of a message (0 when it is shorter than a header).
uint32_t type_of(const std::vector<uint8_t> &message);
uint32_t serial_of(const std::vector<uint8_t> &message);
// The response length a device request expects.
uint32_t response_length_of(const std::vector<uint8_t> &request);
// Waits until something accepts TCP connections on 127.0.0.1:49150.
bool wait_for_listener();
