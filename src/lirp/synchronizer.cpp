#include "lirp/synchronizer.h"

#include "logging/log.h"

#include <cstdlib>

lirp_synchronizer_t *lirp_syncronizer_create() {
    auto *lock = static_cast<lirp_synchronizer_t *>(malloc(sizeof(lirp_synchronizer_t)));
    if (lock == nullptr) {
        TLOG_E("Can't create synchronizer");
        return nullptr;
    }
    if (mtx_init(&lock->mutex, mtx_plain) != thrd_success) {
        free(lock);
        TLOG_E("Can't create synchronizer");
        return nullptr;
    }
    if (cnd_init(&lock->released) != thrd_success) {
        mtx_destroy(&lock->mutex);
        free(lock);
        TLOG_E("Can't create synchronizer");
        return nullptr;
    }
    lock->flag = false;
    lock->holders = 1;
    return lock;
}

int lirp_synchronizer_acquire(lirp_synchronizer_t *lock) {
    if (mtx_lock(&lock->mutex) != thrd_success) {
        TLOG_E("can't acquire synchronizer");
        return 1;
    }
    ++lock->holders;
    return 0;
}

int lirp_synchronizer_release(lirp_synchronizer_t *lock) {
    if (--lock->holders == 0) {
        lock->flag = true;
        if (cnd_signal(&lock->released) != thrd_success) {
            TLOG_E("can't release synchronizer");
            return 1;
        }
    }
    if (mtx_unlock(&lock->mutex) != thrd_success) {
        TLOG_E("can't release synchronizer");
        return 1;
    }
    return 0;
}

int lirp_synchronizer_destroy(lirp_synchronizer_t *lock) {
    if (mtx_lock(&lock->mutex) != thrd_success) {
        TLOG_E("can't destroy synchronizer");
        return 1;
    }
    if (--lock->holders != 0) {
        while (!lock->flag) {
            if (cnd_wait(&lock->released, &lock->mutex) != thrd_success) {
                TLOG_E("can't destroy synchronizer");
                return 1;
            }
        }
    }
    if (mtx_unlock(&lock->mutex) != thrd_success) {
        TLOG_E("can't destroy synchronizer");
        return 1;
    }
    mtx_destroy(&lock->mutex);
    cnd_destroy(&lock->released);
    free(lock);
    return 0;
}
