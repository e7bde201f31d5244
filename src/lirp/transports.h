// The three operations each transport provides to the dispatch.
#pragma once

#include <cstdint>

struct lirp_device_options_t;

// Each create takes the settings of the URI's query (never null).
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
