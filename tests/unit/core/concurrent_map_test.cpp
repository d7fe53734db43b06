// The sharded map behind the agent registry.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/concurrent_map.h"

namespace tessaly {
namespace {

// The empty key leaves the hash at its starting value, and the "a" row tells FNV-1 apart from
// FNV-1a.
TEST(Fnv1Hash32, MatchesTheReferenceValuesOfFnv1NotFnv1a) {
  struct Row {
    const char* key;
    uint32_t fnv1;
  };
  // Published FNV-1 32-bit test vectors (FNV-1a gives e40c292c for "a").
  const Row rows[] = {{"", 0x811c9dc5u}, {"a", 0x050c5d7eu}, {"foobar", 0x31f0b262u}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(Fnv1Hash32(r.key), r.fnv1);
  }
  // A key's shard is its hash modulo 32. For "a", the low byte 0x7e is 126, and 126 % 32 gives
  // shard 30.
  EXPECT_EQ(ConcurrentMap<int>::ShardOf("a"), 0x050c5d7eu % 32);
}

TEST(ConcurrentMap, SetReplacesAndGetTellsPresence) {
  ConcurrentMap<int> m;
  EXPECT_FALSE(m.Get("x").second);
  m.Set("x", 1);
  // The second Set replaces the first value instead of adding an entry.
  m.Set("x", 2);
  // Get returns the value paired with a found flag.
  EXPECT_EQ(m.Get("x"), std::make_pair(2, true));
  // Keys differing only in letter case are different keys.
  EXPECT_FALSE(m.Get("X").second);
}

TEST(ConcurrentMap, GetOrInsertMakesOneValueForRacingCallers) {
  ConcurrentMap<std::shared_ptr<int>> m;
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<int>> got(16);
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] { got[i] = m.GetOrInsert("dev", [i] { return std::make_shared<int>(i); }); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(m.Count(), 1u);
}

TEST(ConcurrentMap, IterHoldsEveryEntryOnce) {
  ConcurrentMap<int> m;
  for (int i = 0; i < 200; ++i) m.Set("k" + std::to_string(i), i);
  std::set<int> seen;
  // Iteration covers all the shards, and each of the 200 keys must appear exactly once with its
  // own value.
  for (const auto& t : m.Iter()) {
    EXPECT_EQ(t.Key, "k" + std::to_string(t.Val));
    EXPECT_TRUE(seen.insert(t.Val).second);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tessaly
