// The address cache: the A and AAAA record sets served from the zone store, by name and type,
// for their TTL. Names compare without ASCII case (RFC 4343 3). Sharded so that threads seldom
// meet on a lock; still one process-wide map of entries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/zone_store.hpp"
#include "utils/hash_bits.hpp"

namespace orvik {

// The records as the zone store gave them, so that a hit is answered by the same builder.
using CacheRecord = Record;

struct CacheEntry {
  std::vector<CacheRecord> records;
  std::chrono::system_clock::time_point inserted_at;
  // The least TTL of the set: the whole set goes when its first record would.
  std::uint64_t ttl = 0;
  // The name lay in a zone held here when the set was read (the answer's AA).
  bool authoritative = false;
};

class DnsCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A handle to a new, empty map; copies share the map. `clock` is for tests.
  [[nodiscard]] static DnsCache create(Clock clock = {});

  // Calls `f` with the live set (and, when it takes two arguments, whether it is authoritative),
  // under its shard's lock shared with other readers (so `f` must be short and must not write to
  // the cache); false when there is none.
  template <typename F>
  bool visit(std::string_view name, std::uint16_t type, F&& f) const {
    const KeyView key{name, type, hash_of(name, type)};
    if (!shared_->seen.may_hold(key.hash)) return false;
    Shard& shard = shared_->shards[shard_of(key.hash)];
    const std::shared_lock guard(shard.lock);
    const auto it = shard.entries.find(key);
    // The clock only for a name that is there: a miss (a flood of missing names) needs none.
    if (it == shard.entries.end() || !is_live(it->second, shared_->clock())) return false;
    const std::span<const CacheRecord> records(it->second.records);
    if constexpr (std::is_invocable_v<F, std::span<const CacheRecord>, bool>) {
      f(records, it->second.authoritative);
    } else {
      f(records);
    }
    return true;
  }
  // A copy of the live set.
  [[nodiscard]] std::optional<std::vector<CacheRecord>> get(std::string_view name,
                                                            std::uint16_t type) const;
  void set(std::string name, std::uint16_t type, std::vector<CacheRecord> records,
           bool authoritative = false) const;
  // Removes expired entries and logs "Cache cleanup completed" at debug level.
  void cleanup() const;
  [[nodiscard]] std::size_t size() const;

 private:
  // Keys carry their hash: it picks the shard and the bucket, and is worked out once a look-up.
  struct Key {
    std::string name;
    std::uint16_t type;
    std::size_t hash;
  };
  struct KeyView {
    std::string_view name;
    std::uint16_t type;
    std::size_t hash;
  };
  static std::size_t hash_of(std::string_view name, std::uint16_t type) noexcept;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const KeyView& a, const KeyView& b) const noexcept;
    bool operator()(const Key& a, const Key& b) const noexcept {
      return (*this)(KeyView{a.name, a.type, a.hash}, KeyView{b.name, b.type, b.hash});
    }
    bool operator()(const KeyView& a, const Key& b) const noexcept {
      return (*this)(a, KeyView{b.name, b.type, b.hash});
    }
    bool operator()(const Key& a, const KeyView& b) const noexcept {
      return (*this)(KeyView{a.name, a.type, a.hash}, b);
    }
  };
  // A lock whose readers each write only their own thread's slot: a look-up that wrote one
  // shared word would take its cache line (and the map beside it) from every other loop, on
  // every query. A writer takes every slot, in order. Two threads share a slot only when there
  // are more threads than slots; they then take turns.
  static constexpr std::size_t kReaderSlots = 16;
  class ReaderSlots {
   public:
    void lock() {
      for (auto& s : slots_) s.mutex.lock();
    }
    void unlock() {
      for (auto& s : slots_) s.mutex.unlock();
    }
    void lock_shared() { slots_[reader_slot()].mutex.lock(); }
    void unlock_shared() { slots_[reader_slot()].mutex.unlock(); }

   private:
    struct alignas(64) Slot {
      std::mutex mutex;
    };
    std::array<Slot, kReaderSlots> slots_;
  };
  static std::size_t reader_slot() noexcept {
    static constinit thread_local std::size_t slot = kReaderSlots;
    if (slot == kReaderSlots) slot = next_reader_slot();
    return slot;
  }
  static std::size_t next_reader_slot() noexcept;
  struct Shard {
    mutable ReaderSlots lock;
    // Written only under every slot, so readers keep their copies of it.
    alignas(64) std::unordered_map<Key, CacheEntry, KeyHash, KeyEqual> entries;
  };
  static constexpr std::size_t kShards = 32;
  // Every key ever stored, by hash, set before the key is and never cleared: a look-up of a name
  // never cached (most of an NXDOMAIN flood) costs one load of a small, hot array instead of a
  // lock and a probe of a cold map. Small on purpose: 8 KB stays in a busy loop's cache; once the
  // cache has held some thousands of keys most bits are set, and the bit is one more load.
  static constexpr std::size_t kSeenBits = std::size_t{1} << 16;
  struct Shared {
    std::array<Shard, kShards> shards;
    HashBits seen{kSeenBits};
    Clock clock;
  };
  static std::size_t shard_of(std::size_t hash) noexcept { return (hash >> 20) % kShards; }
  static bool is_live(const CacheEntry& entry, std::chrono::system_clock::time_point now) noexcept;

  explicit DnsCache(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The process-wide cache, created empty during static initialisation, before anything runs.
extern const DnsCache CACHE;

}  // namespace orvik
