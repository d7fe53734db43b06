/*
 * Builds a tree of cancellable contexts: each child copies its parent's deadline, may only shorten
 * it, and registers with the parent so that cancelling the parent cancels it with the same reason.
 * Cancellation happens once and, outside the lock, wakes waiters, cancels children, then runs
 * callbacks.
 */
#include "core/context.h"

namespace tessaly {

namespace {
const char* kCanceled = "context canceled";
const char* kDeadline = "context deadline exceeded";
}  // namespace

ContextPtr Context::background() { return std::make_shared<Context>(); }

ContextPtr Context::withCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>();
  // A null parent gives a root context with no deadline and no parent link.
  if (parent) {
    ctx->parent_ = parent;
    ctx->deadline_ = parent->deadline();
    parent->addChild(ctx);
  }
  return ctx;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto ctx = withCancel(parent);
  std::lock_guard lock(ctx->mu_);
  // A deadline later than the inherited one is ignored, so a child never outlasts its parent's
  // time.
  if (!ctx->deadline_ || deadline < *ctx->deadline_) ctx->deadline_ = deadline;
  return ctx;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, std::chrono::milliseconds timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context::~Context() = default;

void Context::addChild(const std::shared_ptr<Context>& child) {
  bool alreadyCanceled = false;
  Error reason;
  {
    std::lock_guard lock(mu_);
    if (canceled_) {
      alreadyCanceled = true;
      reason = reason_;
    } else {
      children_.push_back(child);
    }
  }
  // A child registered under an already cancelled parent is cancelled at once with the parent's
  // reason, outside the parent's lock.
  if (alreadyCanceled) child->cancelWith(reason);
}

void Context::cancel() { cancelWith(Error(kCanceled, ErrorKind::Canceled)); }

void Context::cancelWith(const Error& reason) {
  std::vector<std::weak_ptr<Context>> children;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // Only the first cancel counts; later reasons are dropped.
    if (canceled_) return;
    canceled_ = true;
    reason_ = reason;
    children.swap(children_);
    callbacks.swap(onCancel_);
  }
  cv_.notify_all();
  for (auto& weak : children) {
    // Children are held weakly, so one already destroyed is skipped.
    if (auto child = weak.lock()) child->cancelWith(reason);
  }
  for (auto& fn : callbacks) fn();
}

bool Context::done() const { return !err().ok(); }

Error Context::err() const {
  std::lock_guard lock(mu_);
  if (canceled_) return reason_;
  // An expired deadline is reported without setting canceled_, so cancel callbacks do not run for
  // it.
  if (deadline_ && Clock::now() >= *deadline_) return Error(kDeadline, ErrorKind::Timeout);
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Context::waitFor(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(mu_);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  cv_.wait_until(lock, until, [&] { return canceled_; });
  if (canceled_) return true;
  // True when cancelled or past the deadline; false only when d ran out first.
  return deadline_ && Clock::now() >= *deadline_;
}

void Context::wait() const {
  for (;;) {
    if (waitFor(std::chrono::hours(24))) return;
  }
}

void Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!canceled_) {
      onCancel_.push_back(std::move(fn));
      return;
    }
  }
  // A callback added after cancellation runs at once on the caller's thread.
  fn();
}

}  // namespace tessaly
