#pragma once
// One-shot broadcast signal: once set, every waiter (present and future) passes.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaly {

class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // Returns true when the event was set within the time.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool waitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tessaly
