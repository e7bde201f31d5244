// The device lock: held across one whole transport exchange; destroy waits
// for the exchange in progress. Functions return 0 on success, 1 on failure.
#pragma once

#include <cstdint>
#include <threads.h>

struct lirp_synchronizer_t {
    mtx_t mutex;
    cnd_t released;
    bool flag;       // set when the holder count drops to zero
    int32_t holders; // 1 for the device itself, plus 1 per running request
};

lirp_synchronizer_t *lirp_syncronizer_create();
int lirp_synchronizer_acquire(lirp_synchronizer_t *lock);
int lirp_synchronizer_release(lirp_synchronizer_t *lock);
int lirp_synchronizer_destroy(lirp_synchronizer_t *lock);
