// The address cache: the A and AAAA record sets served from the zone store, by name and type,
// for their TTL or until the store's rows of the name change. Names compare without ASCII case
// (RFC 4343 3). Sharded so that threads seldom meet on a lock; still one process-wide map of
// entries.
#pragma once

#include <array>
#include <atomic>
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
    const CacheEntry* entry = shard.entries.find(key);
    // The clock only for a name that is there: a miss (a flood of missing names) needs none.
    if (entry == nullptr || !is_live(*entry, shared_->clock())) return false;
    const std::span<const CacheRecord> records(entry->records);
    if constexpr (std::is_invocable_v<F, std::span<const CacheRecord>, bool>) {
      f(records, entry->authoritative);
    } else {
      f(records);
    }
    return true;
  }
  // A copy of the live set.
  [[nodiscard]] std::optional<std::vector<CacheRecord>> get(std::string_view name,
                                                            std::uint16_t type) const;
  // `generation`: that of the store's content the set was read from (a snapshot's id); by
  // default newer than any. A set read before the generation of the last forget() or clear() is
  // dropped: its rows may be the ones those removed.
  static constexpr std::uint64_t kNewest = UINT64_MAX;
  void set(std::string name, std::uint16_t type, std::vector<CacheRecord> records,
           bool authoritative = false, std::uint64_t generation = kNewest) const;
  // The store's content moved to `generation`, in which the rows of `names` (folded owners) may
  // differ: their sets of every type go. Made before any reader may see that content.
  void forget(std::span<const std::string> names, std::uint64_t generation) const;
  // As forget(), for every name.
  void clear(std::uint64_t generation) const;
  // Removes expired entries and logs "Cache cleanup completed" at debug level.
  void cleanup() const;
  [[nodiscard]] std::size_t size() const;

 private:
  // Keys carry their hash: it picks the shard and the slot, and is worked out once a look-up.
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
  struct KeyEqual {
    bool operator()(const KeyView& a, const KeyView& b) const noexcept;
    bool operator()(const KeyView& a, const Key& b) const noexcept {
      return (*this)(a, KeyView{b.name, b.type, b.hash});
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
  // Open addressing with linear probes: a slot holds the key's hash beside its node, so a
  // look-up reads one slot and then the one node whose hash matches. A chained map read the
  // bucket, the node before the first and then the node, each a miss in a loop whose caches
  // the kernel's path has emptied.
  class Index {
   public:
    [[nodiscard]] const CacheEntry* find(const KeyView& key) const noexcept {
      if (slots_.empty()) return nullptr;
      const Slot& slot = slots_[probe(key)];
      return slot.node ? &slot.node->entry : nullptr;
    }
    // A key already held keeps its spelling and takes the new entry.
    void insert_or_assign(Key key, CacheEntry entry);
    void erase(const KeyView& key) noexcept;
    void clear() noexcept {
      slots_.clear();
      shift_ = 64;
      count_ = 0;
    }
    // Keeps the entries for which `keep` is true, in a table sized for them.
    void retain(const std::function<bool(const CacheEntry&)>& keep);
    [[nodiscard]] std::size_t size() const noexcept { return count_; }

   private:
    struct Node {
      Key key;
      CacheEntry entry;
    };
    struct Slot {
      std::size_t hash = 0;
      std::unique_ptr<Node> node;
    };
    [[nodiscard]] std::size_t home(std::size_t hash) const noexcept {
      // Fibonacci hashing: the shard already took some of the hash's bits.
      return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    // The slot holding `key`, or the empty one that ends its run (where it would go).
    [[nodiscard]] std::size_t probe(const KeyView& key) const noexcept {
      std::size_t i = home(key.hash);
      while (slots_[i].node &&
             (slots_[i].hash != key.hash || !KeyEqual{}(key, slots_[i].node->key))) {
        i = (i + 1) & (slots_.size() - 1);
      }
      return i;
    }
    void place(std::size_t hash, std::unique_ptr<Node> node) noexcept;
    void resize(std::size_t slots);

    std::vector<Slot> slots_;
    unsigned shift_ = 64;
    std::size_t count_ = 0;
  };
  struct Shard {
    mutable ReaderSlots lock;
    // Written only under every slot, so readers keep their copies of it.
    alignas(64) Index entries;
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
    // The generation of the last forget() or clear(), raised before their entries go and read
    // by set() under its shard's lock: a set that takes the lock after the removal sees it.
    std::atomic<std::uint64_t> floor{0};
  };
  static std::size_t shard_of(std::size_t hash) noexcept { return (hash >> 20) % kShards; }
  static bool is_live(const CacheEntry& entry, std::chrono::system_clock::time_point now) noexcept;

  explicit DnsCache(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The process-wide cache, created empty during static initialisation, before anything runs.
extern const DnsCache CACHE;

}  // namespace orvik
