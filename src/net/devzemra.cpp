// Placeholder: the network transport is not built yet, so creating one fails.
#include "lirp/transports.h"
#include "tovix.h"

void *lirp_device_zemra_create(const char *, const char *) { return nullptr; }
int lirp_device_zemra_send_request(void *, const char *, const uint8_t *, uint8_t, uint8_t *, uint8_t) {
    return result_nodevice;
}
int lirp_device_zemra_destroy(void **) { return result_error; }
