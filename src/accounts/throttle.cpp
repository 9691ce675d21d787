/*
 * Implements the brakes declared in the header, each behind its own mutex. HashSlots counts
 * running and queued checks, and Release wakes one waiter. FailureThrottle keeps one deque of
 * failure times per address, in push order, and trims it with Prune on every read and write.
 */
#include "accounts/throttle.hpp"

namespace accounts {

bool HashSlots::Acquire() {
    std::unique_lock lock(mutex_);
    if (running_ < slots_) {
        ++running_;
        return true;
    }
    // Only waiters are bounded: a full queue refuses at once instead of blocking.
    if (waiting_ >= maxWaiting_) {
        return false;
    }
    ++waiting_;
    // The predicate rechecks the count, so after a spurious wakeup, or when a newcomer takes the
    // slot first, the waiter keeps waiting until maxWait_ ends.
    const bool got = freed_.wait_for(lock, maxWait_, [&] { return running_ < slots_; });
    --waiting_;
    if (got) {
        ++running_;
    }
    return got;
}

void HashSlots::Release() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    // The notify comes after unlocking, so the woken waiter does not block on a mutex still held
    // here.
    freed_.notify_one();
}

void FailureThrottle::Prune(std::deque<std::chrono::steady_clock::time_point>& times,
                            std::chrono::steady_clock::time_point now) const {
    // Times are pushed in order on a steady clock, so expired ones are always at the front.
    while (!times.empty() && now - times.front() >= window_) {
        times.pop_front();
    }
    while (times.size() > allowed_) {
        times.pop_front();  // only the last `allowed` failures matter
    }
}

bool FailureThrottle::Throttled(const std::string& address,
                                std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(address);
    if (it == failures_.end()) {
        return false;
    }
    Prune(it->second, now);
    if (it->second.empty()) {
        failures_.erase(it);
        return false;
    }
    // With allowed 5 and a one-minute window, failures at 0, 10, 20, 30 and 40 s throttle at 50 s.
    // At 61 s the first has expired, four remain, and the address passes.
    return it->second.size() >= allowed_;
}

void FailureThrottle::RecordFailure(const std::string& address,
                                    std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (failures_.size() >= maxAddresses_ && failures_.count(address) == 0) {
        // Full: drop the addresses whose failures are all outside the window, then, if still
        // full, the one whose last failure is the oldest.
        for (auto it = failures_.begin(); it != failures_.end();) {
            Prune(it->second, now);
            it = it->second.empty() ? failures_.erase(it) : std::next(it);
        }
        if (failures_.size() >= maxAddresses_) {
            // After the sweep every remaining deque is non-empty, so back() is valid.
            auto oldest = failures_.begin();
            for (auto it = failures_.begin(); it != failures_.end(); ++it) {
                if (it->second.back() < oldest->second.back()) {
                    oldest = it;
                }
            }
            failures_.erase(oldest);
        }
    }
    auto& times = failures_[address];
    times.push_back(now);
    Prune(times, now);
}

void FailureThrottle::Forget(const std::string& address) {
    std::lock_guard lock(mutex_);
    failures_.erase(address);
}

}  // namespace accounts
