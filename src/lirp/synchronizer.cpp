/*
 * Wraps a std::mutex in the device lock's C-style calls: creation returns null instead of
 * throwing, and a failure to lock is logged and reported as 1.
 */
#include "lirp/synchronizer.h"

#include "logging/log.h"

#include <new>
#include <system_error>

lirp_synchronizer_t *lirp_syncronizer_create() {
    auto *lock = new (std::nothrow) lirp_synchronizer_t;
    if (lock == nullptr) TLOG_E("Can't create synchronizer");
    return lock;
}

int lirp_synchronizer_acquire(lirp_synchronizer_t *lock) {
    try {
        lock->mutex.lock();
    } catch (const std::system_error &) {
        TLOG_E("can't acquire synchronizer");
        return 1;
    }
    return 0;
}

int lirp_synchronizer_release(lirp_synchronizer_t *lock) {
    lock->mutex.unlock();
    return 0;
}

int lirp_synchronizer_destroy(lirp_synchronizer_t *lock) {
    try {
        // Taking the lock waits for the request that holds it.
        std::lock_guard<std::mutex> last_holder(lock->mutex);
    } catch (const std::system_error &) {
        TLOG_E("can't destroy synchronizer");
        return 1;
    }
    // The guard's scope has closed, so the mutex is unlocked here; destroying a std::mutex that is
    // still held is undefined.
    delete lock;
    return 0;
}
