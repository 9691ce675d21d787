#pragma once
// Brakes on password guessing. The login route needs no session, so anyone who reaches the
// port can make the service hash: the hash slots bound the memory and processor time that
// checks take, a bounded queue in front of them makes a flood fail fast instead of delaying
// genuine operators without end, and an address with repeated failures waits before each
// further check.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace accounts {

class HashSlots {
  public:
    HashSlots(size_t slots, size_t maxWaiting, std::chrono::milliseconds maxWait)
        : slots_(slots), maxWaiting_(maxWaiting), maxWait_(maxWait) {}
    // Takes a slot; false when the queue is full or the wait ran out.
    bool Acquire();
    void Release();

  private:
    const size_t slots_;
    const size_t maxWaiting_;
    const std::chrono::milliseconds maxWait_;
    std::mutex mutex_;  // guards running_ and waiting_
    std::condition_variable freed_;
    size_t running_ = 0;
    size_t waiting_ = 0;
};

// Holds a slot for its lifetime.
class SlotGuard {
  public:
    explicit SlotGuard(HashSlots& slots) : slots_(slots), held_(slots.Acquire()) {}
    ~SlotGuard() {
        if (held_) {
            slots_.Release();
        }
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    bool Held() const { return held_; }

  private:
    HashSlots& slots_;
    bool held_;
};

// Failed logins per client address over the last window. Unknown users and wrong passwords
// count alike.
class FailureThrottle {
  public:
    FailureThrottle(size_t allowed, std::chrono::seconds window, size_t maxAddresses)
        : allowed_(allowed), window_(window), maxAddresses_(maxAddresses) {}
    // True when the address had `allowed` failures or more within the window.
    bool Throttled(const std::string& address, std::chrono::steady_clock::time_point now);
    void RecordFailure(const std::string& address, std::chrono::steady_clock::time_point now);
    void Forget(const std::string& address);

  private:
    void Prune(std::deque<std::chrono::steady_clock::time_point>& times,
               std::chrono::steady_clock::time_point now) const;

    const size_t allowed_;
    const std::chrono::seconds window_;
    const size_t maxAddresses_;
    std::mutex mutex_;  // guards failures_
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
};

}  // namespace accounts
