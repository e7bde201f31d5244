// One device's requests, run one after another on a thread of its own, so
// that a device slow to answer (a silent serial device holds a request for
// its 10-s limit) holds up only the clients of that device.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class device_worker {
  public:
    // Jobs waiting beyond this are refused.
    static constexpr size_t max_waiting = 1024;

    device_worker();
    // Drops the jobs still waiting and waits for the running one.
    ~device_worker();
    device_worker(const device_worker &) = delete;
    device_worker &operator=(const device_worker &) = delete;

    // False (the job dropped) when max_waiting jobs wait or the worker stops.
    bool post(std::function<void()> job);
    // As the destructor; later posts are refused.
    void stop();
    // Runs the jobs already waiting, then ends; later posts are refused.
    void finish();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;  // drops what waits
    bool finishing_ = false; // runs what waits
    std::thread thread_;
};
