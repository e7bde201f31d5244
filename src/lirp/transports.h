// The transports a device can use: each is one row of lirp_transports, and
// the device layer (lirp.cpp) dispatches through that table only. A new
// transport is one file with its three operations and one row here.
#pragma once

#include "lirp/lirp.h"

#include <cstdint>

struct lirp_device_options_t;
struct lirp_uri_t;

struct lirp_transport_t {
    const char *scheme; // compared without regard to case
    lirp_device_kind kind;
    const char *name;     // in "failed to create NAME device"
    const char *uri_form; // the URI's shape, in messages about a bad URI
    // The transport's own object, or null (the transport has logged why).
    void *(*create)(const lirp_uri_t &uri, const lirp_device_options_t *options);
    // One whole exchange, under the device lock; returns a result code.
    int (*send_request)(void *transport, const char *code, const uint8_t *request, uint8_t request_len,
                        uint8_t *response, uint8_t response_len);
    // result_ok when released (and *transport cleared).
    int (*destroy)(void **transport);
};

// Ends with a row whose scheme is null.
extern const lirp_transport_t lirp_transports[];

// Null when no row has this scheme or kind.
const lirp_transport_t *lirp_transport_of_scheme(const char *scheme);
const lirp_transport_t *lirp_transport_of_kind(lirp_device_kind kind);

// Each transport's operations. Each create takes the settings of the URI's
// query (never null).
void *lirp_device_serial_create(const char *path, const lirp_device_options_t *options);
int lirp_device_serial_send_request(void *transport, const char *code, const uint8_t *request,
                                    uint8_t request_len, uint8_t *response, uint8_t response_len);
int lirp_device_serial_destroy(void **transport);

void *lirp_device_zemra_create(const char *host, const char *path, const lirp_device_options_t *options);
int lirp_device_zemra_send_request(void *transport, const char *code, const uint8_t *request,
                                   uint8_t request_len, uint8_t *response, uint8_t response_len);
int lirp_device_zemra_destroy(void **transport);

void *lirp_device_udp_create(const char *host, int port, const lirp_device_options_t *options);
int lirp_device_udp_send_request(void *transport, const char *code, const uint8_t *request,
                                 uint8_t request_len, uint8_t *response, uint8_t response_len);
int lirp_device_udp_destroy(void **transport);
