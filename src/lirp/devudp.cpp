// Placeholder: the udp transport is not built yet, so creating one fails.
#include "lirp/transports.h"
#include "tovix.h"

void *lirp_device_udp_create(const char *, int) { return nullptr; }
int lirp_device_udp_send_request(void *, const char *, const uint8_t *, uint8_t, uint8_t *, uint8_t) {
    return result_nodevice;
}
int lirp_device_udp_destroy(void **) { return result_error; }
