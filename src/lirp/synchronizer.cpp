#include "lirp/synchronizer.h"

#include "logging/log.h"

#include <cstdlib>

// ThreadSanitizer intercepts pthread_mutex_lock but not glibc's C11 mtx_lock,
// which calls the internal function directly: tell it what the mutex orders.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define LOCK_ACQUIRED(lock) __tsan_acquire(&(lock)->mutex)
#define LOCK_RELEASING(lock) __tsan_release(&(lock)->mutex)
#else
#define LOCK_ACQUIRED(lock) ((void)0)
#define LOCK_RELEASING(lock) ((void)0)
#endif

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
    LOCK_ACQUIRED(lock);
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
    LOCK_RELEASING(lock);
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
    LOCK_ACQUIRED(lock);
    if (--lock->holders != 0) {
        while (!lock->flag) {
            LOCK_RELEASING(lock);
            int waited = cnd_wait(&lock->released, &lock->mutex);
            LOCK_ACQUIRED(lock);
            if (waited != thrd_success) {
                TLOG_E("can't destroy synchronizer");
                return 1;
            }
        }
    }
    LOCK_RELEASING(lock);
    if (mtx_unlock(&lock->mutex) != thrd_success) {
        TLOG_E("can't destroy synchronizer");
        return 1;
    }
    mtx_destroy(&lock->mutex);
    cnd_destroy(&lock->released);
    free(lock);
    return 0;
}
