/*
 * Checks ExpiringCache driven by a clock the test moves. Each entry lives for the default life,
 * here one hour, or for a life given to set. get refuses an expired entry at once, while only
 * sweep removes it from storage.
 */
#include "core/expiring_cache.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Cache = tessaly::ExpiringCache<std::string>;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at the clock's epoch and moves only when the test adds to it.
  Cache::Clock::time_point t{};
  Cache::Now fn() {
    // The lambda captures this, so the clock must outlive any cache it is given to.
    return [this] { return t; };
  }
};

TEST(ExpiringCache, AnExpiredEntryIsNeverAnsweredEvenBeforeTheSweep) {
  FakeClock clock;
  Cache cache(1h, 70min, clock.fn());
  cache.set("box1", "10.0.0.1");
  EXPECT_EQ(cache.get("box1").value_or(""), "10.0.0.1");
  clock.t += 59min;
  EXPECT_EQ(cache.get("box1").value_or(""), "10.0.0.1");
  clock.t += 2min;  // 61 minutes after the store
  EXPECT_FALSE(cache.get("box1").has_value());
  // An expired entry still counts in size until sweep removes it.
  EXPECT_EQ(cache.size(), 1u);
  cache.sweep();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ExpiringCache, SweepKeepsLiveEntriesAndAStoreRenewsTheLife) {
  FakeClock clock;
  Cache cache(1h, 70min, clock.fn());
  cache.set("old", "a");
  clock.t += 50min;
  cache.set("new", "b");
  cache.set("old2", "c", 5min);
  // At 70 minutes, old (one-hour life from 0) and old2 (five minutes from 50) have expired, while
  // new (stored at 50) is 20 minutes old. That leaves one entry.
  clock.t += 20min;
  cache.sweep();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("new").value_or(""), "b");
  // Storing again renews the life. new is stored at 70 and still valid at 129, past the 110 at
  // which its first store would have ended.
  cache.set("new", "b2");
  clock.t += 59min;
  EXPECT_EQ(cache.get("new").value_or(""), "b2");
  EXPECT_FALSE(cache.get("missing").has_value());
}

}  // namespace
