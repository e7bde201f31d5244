// Device object and the dispatch of a request to its transport, through the
// table of transports.h.
#pragma once

#include <cstdint>

struct lirp_synchronizer_t;

enum lirp_device_kind : int32_t {
    lirp_kind_serial = 0,
    lirp_kind_network = 1,
    lirp_kind_udp = 2,
    lirp_kind_unknown = 3
};

struct lirp_device_t {
    lirp_synchronizer_t *lock;
    lirp_device_kind kind;
    void *transport;
};

// Null on any failure; the reason is logged.
lirp_device_t *lirp_device_create(const char *uri);
int lirp_device_send_request(lirp_device_t *device, const char *code, const uint8_t *request,
                             uint8_t request_len, uint8_t *response, uint8_t response_len);
// On result_ok the object is freed and *device_ref cleared.
int lirp_device_destroy(lirp_device_t **device_ref);
