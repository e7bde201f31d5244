// The device lock: one plain mutex, held across one whole transport exchange.
// No wait on it is unbounded for long: each exchange it covers ends within its
// transport's time limits. Functions return 0 on success, 1 on failure.
#pragma once

#include <mutex>

struct lirp_synchronizer_t {
    std::mutex mutex;
};

lirp_synchronizer_t *lirp_syncronizer_create();
// Waits for the exchange in progress, then holds the lock until release.
int lirp_synchronizer_acquire(lirp_synchronizer_t *lock);
// Called by the thread that acquired.
int lirp_synchronizer_release(lirp_synchronizer_t *lock);
// Waits for the exchange in progress to release the lock, then frees it. No
// request may reach the lock after that (the handle table sees to it).
int lirp_synchronizer_destroy(lirp_synchronizer_t *lock);
