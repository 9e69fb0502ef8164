// A text-keyed map split into shards, each behind its own read/write lock, so
// that many tasks can look up and a few can write without meeting on one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace rules {

// The process's hash seed: 64 random bits drawn once, on first use.
std::uint64_t HashSeed();

// A 64-bit hash of `s` keyed with `seed`.
std::uint64_t HashKey(std::string_view s, std::uint64_t seed);

// Lets the shard maps be searched with a string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

template <typename V>
class sharedMap {
 public:
  static constexpr std::size_t kShards = 512;

  explicit sharedMap(std::size_t shards = kShards)
      : mps(shards), ls(std::make_unique<shardLock[]>(shards)), size(shards), seed_(HashSeed()) {}

  sharedMap(const sharedMap&) = delete;
  sharedMap& operator=(const sharedMap&) = delete;

  std::size_t shardOf(std::string_view key) const { return HashKey(key, seed_) % size; }

  // (shard index, value, found), under the shard's read lock.
  std::tuple<std::size_t, V, bool> get(std::string_view key) const {
    std::size_t i = shardOf(key);
    std::shared_lock lock(ls[i].m);
    auto it = mps[i].find(key);
    if (it == mps[i].end()) return {i, V{}, false};
    return {i, it->second, true};
  }

  void set(std::string key, V value) {
    std::size_t i = shardOf(key);
    setI(i, std::move(key), std::move(value));
  }

  // Writes into shard i, which must be the index get() returned for the key.
  void setI(std::size_t i, std::string key, V value) {
    std::unique_lock lock(ls[i].m);
    mps[i].insert_or_assign(std::move(key), std::move(value));
  }

  // The number of keys, each shard counted under its lock.
  std::size_t Len() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
      std::shared_lock lock(ls[i].m);
      n += mps[i].size();
    }
    return n;
  }

  // Each lock on its own cache line: readers of neighbouring shards do not
  // bounce one line between cores.
  struct alignas(64) shardLock {
    mutable std::shared_mutex m;
  };

  std::vector<TextMap<V>> mps;
  std::unique_ptr<shardLock[]> ls;
  const std::size_t size;

 private:
  const std::uint64_t seed_;
};

}  // namespace rules
