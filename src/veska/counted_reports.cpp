/*
 * Counts events by kind under one mutex, and a thread started by the first count turns them into
 * summary lines. count() bumps a per-kind tally and a running per-reason total, then wakes the
 * thread. run() delivers due tallies outside the lock and sleeps until the earliest due time. Once
 * the destructor sets stopping_, run() delivers every nonzero tally and returns.
 */
#include "counted_reports.h"

#include <vector>

namespace veska {

namespace {

constexpr auto report_interval = std::chrono::seconds(1);
const char other_addresses[] = "other addresses";
const char other_reasons[] = "other reasons";

std::string line_of(const std::string &verb, const std::string &noun, const std::string &address,
                    const std::string &reason, unsigned long count) {
    // A count of 3 with address A gives "refused 3 connections from A in the last second: R"; an
    // empty address drops the "from" part.
    std::string line = verb + ' ' + std::to_string(count) + ' ' + noun + (count == 1 ? "" : "s");
    if (!address.empty()) line += " from " + address;
    return line + " in the last second: " + reason;
}

} // namespace

counted_reports::~counted_reports() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void counted_reports::count(const char *verb, const char *noun, const std::string &address,
                            const std::string &reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After the destructor begins, events are ignored and no thread is started again.
    if (stopping_) return;
    kind key(verb, noun, address, reason);
    auto it = tallies_.find(key);
    if (it == tallies_.end()) {
        // With max_kinds kinds held, the new kind joins the "other addresses" entry of its verb,
        // noun and reason; emplace returns that entry if it exists.
        if (tallies_.size() >= max_kinds) std::get<2>(key) = other_addresses;
        it = tallies_.emplace(key, tally{0, clock::now()}).first;
    }
    ++it->second.count;
    auto total = totals_.find(std::make_tuple(std::string(verb), std::string(noun), reason));
    if (total == totals_.end())
        total = totals_
                    .emplace(std::make_tuple(std::string(verb), std::string(noun),
                                             totals_.size() >= max_kinds ? other_reasons : reason),
                             0)
                    .first;
    ++total->second;
    // Started here rather than with the node: most nodes never refuse anything.
    if (!thread_.joinable()) thread_ = std::thread(&counted_reports::run, this);
    lock.unlock();
    wake_.notify_one();
}

std::map<std::string, unsigned long> counted_reports::totals(const std::string &verb,
                                                             const std::string &noun) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, unsigned long> by_reason;
    for (const auto &[key, count] : totals_)
        if (std::get<0>(key) == verb && std::get<1>(key) == noun) by_reason[std::get<2>(key)] += count;
    return by_reason;
}

void counted_reports::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const clock::time_point now = clock::now();
        std::vector<std::string> lines;
        clock::time_point next = clock::time_point::max();
        for (auto it = tallies_.begin(); it != tallies_.end();) {
            tally &t = it->second;
            // A first event at t is delivered at once (due was set to its arrival) and moves due
            // to t+1s. Later events are delivered together at t+1s; a tally still at zero then is
            // erased. Under stopping_, every nonzero tally goes out whatever its due time.
            if (t.count > 0 && (t.due <= now || stopping_)) {
                lines.push_back(line_of(std::get<0>(it->first), std::get<1>(it->first),
                                        std::get<2>(it->first), std::get<3>(it->first), t.count));
                t.count = 0;
                t.due = now + report_interval;
            }
            if (t.count == 0 && t.due <= now) {
                // Quiet for a second: its next event is reported at once.
                it = tallies_.erase(it);
                continue;
            }
            next = std::min(next, t.due);
            ++it;
        }
        if (!lines.empty()) {
            // Written without the lock, so counting never waits for a write.
            lock.unlock();
            for (const std::string &line : lines)
                deliver_(line);
            lock.lock();
            // Rescans, since events may have been counted while unlocked.
            continue;
        }
        if (stopping_) return;
        // No tallies left: sleeps until count() or the destructor notifies.
        if (next == clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
}

} // namespace veska
