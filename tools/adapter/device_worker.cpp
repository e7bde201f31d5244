/*
 * Runs posted jobs in order on one thread that the constructor starts. post adds to a bounded
 * queue under mutex_, while stop and finish set their flag, wake the thread and join it.
 */
#include "device_worker.h"

device_worker::device_worker() : thread_(&device_worker::run, this) {}

device_worker::~device_worker() { stop(); }

bool device_worker::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once either flag is set, no job enters.
        if (stopping_ || finishing_ || jobs_.size() >= max_waiting) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void device_worker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void device_worker::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void device_worker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || finishing_ || !jobs_.empty(); });
            // When stopping, the thread returns at once. When finishing, it keeps taking jobs
            // until the queue is empty, then returns.
            if (stopping_ || jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}
