#pragma once
// Cancellable context with an optional deadline and a parent: cancelling a
// parent (or its deadline passing) ends every child.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace tessaly {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done on its own.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, std::chrono::milliseconds timeout);

  void cancel();
  // Done when cancelled, when the deadline passed, or when the parent is done.
  bool done() const;
  // "context canceled" or "context deadline exceeded"; no error while running.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until done or the time passes; true when done.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;

  // Called once when the context becomes done by cancellation (also of a
  // parent). Deadlines are noticed by waiters, not by callbacks.
  void onCancel(std::function<void()> fn);

  ~Context();
  Context() = default;

 private:
  void cancelWith(const Error& reason);
  void addChild(const std::shared_ptr<Context>& child);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool canceled_ = false;
  Error reason_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::function<void()>> onCancel_;
};

}  // namespace tessaly
