#pragma once
// An in-memory map whose entries expire: each entry gets its own expiry
// time, an expired entry is never answered, and a sweep (run by
// startSweeper on a task of its own, or called directly) drops expired ones.
// Safe for use from any task.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/task.h"

namespace tessaly {

template <class V>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using Now = std::function<Clock::time_point()>;

  ExpiringCache(Duration defaultLife, Duration sweepEvery, Now now = &Clock::now)
      : defaultLife_(defaultLife), sweepEvery_(sweepEvery), now_(std::move(now)) {}

  // Stores with the default life.
  void set(const std::string& key, V value) { set(key, std::move(value), defaultLife_); }
  void set(const std::string& key, V value, Duration life) {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{std::move(value), now_() + life};
  }

  // The value while it has not expired.
  std::optional<V> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now_() >= it->second.expires) return std::nullopt;
    return it->second.value;
  }

  // Drops every expired entry.
  void sweep() {
    std::lock_guard lock(mu_);
    auto now = now_();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now >= it->second.expires)
        it = entries_.erase(it);
      else
        ++it;
    }
  }

  // Entries held, expired or not (for tests).
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // Sweeps every `sweepEvery` on a background task for the life of the
  // process; the cache must live as long (a process-wide cache does).
  void startSweeper() {
    std::call_once(sweeperOnce_, [this] {
      goTask("cache sweep", [this] {
        for (;;) {
          std::this_thread::sleep_for(sweepEvery_);
          sweep();
        }
      });
    });
  }

 private:
  struct Entry {
    V value;
    Clock::time_point expires;
  };
  const Duration defaultLife_;
  const Duration sweepEvery_;
  const Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::once_flag sweeperOnce_;
};

}  // namespace tessaly
