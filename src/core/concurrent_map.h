#pragma once
// A string-keyed map split into 32 shards, each with its own reader/writer
// lock, so callers on many tasks rarely wait for each other. A key's shard
// is its 32-bit FNV-1 hash (multiply, then xor: not FNV-1a) modulo 32.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaly {

inline uint32_t Fnv1Hash32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

template <class V>
class ConcurrentMap {
 public:
  static constexpr uint32_t kShardCount = 32;

  struct Tuple {
    std::string Key;
    V Val;
  };

  static uint32_t ShardOf(std::string_view key) { return Fnv1Hash32(key) % kShardCount; }

  // Stores the value under the key, replacing any earlier one.
  void Set(const std::string& key, V value) {
    Shard& s = shards_[ShardOf(key)];
    std::unique_lock lock(s.mu);
    s.items[key] = std::move(value);
  }

  // The stored value and whether the key was present.
  std::pair<V, bool> Get(const std::string& key) const {
    const Shard& s = shards_[ShardOf(key)];
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    return {it->second, true};
  }

  // Under the key's write lock: the stored value, or the one `make` builds,
  // stored first. Two callers racing on a new key end with one value.
  V GetOrInsert(const std::string& key, const std::function<V()>& make) {
    Shard& s = shards_[ShardOf(key)];
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it != s.items.end()) return it->second;
    return s.items.emplace(key, make()).first->second;
  }

  // Takes the key out; the value it held, and whether it was present.
  std::pair<V, bool> Remove(const std::string& key) {
    Shard& s = shards_[ShardOf(key)];
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    V v = std::move(it->second);
    s.items.erase(it);
    return {std::move(v), true};
  }

  // Every entry present at the moment of the call, in no fixed order. Each
  // shard is copied under its read lock, held only while copying; the copy
  // is the caller's, so a walk that stops early leaves nothing behind.
  std::vector<Tuple> Iter() const {
    std::vector<Tuple> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      out.reserve(out.size() + s.items.size());
      for (const auto& [k, v] : s.items) out.push_back(Tuple{k, v});
    }
    return out;
  }

  size_t Count() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> items;
  };
  std::array<Shard, kShardCount> shards_;
};

}  // namespace tessaly
