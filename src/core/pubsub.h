#pragma once
// In-process publish/subscribe with one-shot subscriptions: a subscriber gets
// the first value published on its topic after subscribing, then is removed.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

template <class T>
class PubSub {
 public:
  class Subscription {
   public:
    // Waits for the value; nullopt when the time passed first.
    template <class Rep, class Period>
    std::optional<T> waitFor(std::chrono::duration<Rep, Period> d) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, d, [&] { return value_.has_value(); });
      return value_;
    }
    const std::string& topic() const { return topic_; }

   private:
    friend class PubSub;
    void deliver(const T& v) {
      {
        std::lock_guard lock(mu_);
        if (!value_) value_ = v;
      }
      cv_.notify_all();
    }
    std::string topic_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
  };
  using SubscriptionPtr = std::shared_ptr<Subscription>;

  SubscriptionPtr subscribeOnce(const std::string& topic) {
    auto sub = std::make_shared<Subscription>();
    sub->topic_ = topic;
    std::lock_guard lock(mu_);
    subs_[topic].push_back(sub);
    return sub;
  }

  // Removes a subscription that no longer waits (time-out, early exit).
  void unsubscribe(const SubscriptionPtr& sub) {
    std::lock_guard lock(mu_);
    auto it = subs_.find(sub->topic_);
    if (it == subs_.end()) return;
    auto& list = it->second;
    std::erase(list, sub);
    if (list.empty()) subs_.erase(it);
  }

  // Delivers to every current subscriber of the topic; returns how many got it.
  size_t publish(const std::string& topic, const T& value) {
    std::vector<SubscriptionPtr> targets;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(topic);
      if (it == subs_.end()) return 0;
      targets.swap(it->second);
      subs_.erase(it);
    }
    for (auto& s : targets) s->deliver(value);
    return targets.size();
  }

  size_t subscriberCount(const std::string& topic) const {
    std::lock_guard lock(mu_);
    auto it = subs_.find(topic);
    return it == subs_.end() ? 0 : it->second.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SubscriptionPtr>> subs_;
};

}  // namespace tessaly
