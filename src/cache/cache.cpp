#include "cache/cache.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "log/log.hpp"
#include "rr/rrtype.hpp"
#include "utils/text.hpp"

namespace orvik {

// Live while the age in whole seconds is not greater than the TTL; an entry stored after `now`
// (the clock was set back) has no age and counts as live.
bool DnsCache::is_live(const CacheEntry& entry,
                       std::chrono::system_clock::time_point now) noexcept {
  if (now < entry.inserted_at) return true;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.inserted_at);
  return static_cast<std::uint64_t>(age.count()) <= entry.ttl;
}

std::size_t DnsCache::hash_of(std::string_view name, std::uint16_t type) noexcept {
  // FNV-1a over the folded name, then the type.
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(ascii_lower(c));
    h *= 1099511628211ULL;
  }
  h ^= type;
  h *= 1099511628211ULL;
  return static_cast<std::size_t>(h);
}

std::size_t DnsCache::next_reader_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
}

bool DnsCache::KeyEqual::operator()(const KeyView& a, const KeyView& b) const noexcept {
  // Names mostly come as they were cached: the plain comparison first.
  return a.hash == b.hash && a.type == b.type && a.name.size() == b.name.size() &&
         (a.name == b.name ||
          std::equal(a.name.begin(), a.name.end(), b.name.begin(),
                     [](char x, char y) { return ascii_lower(x) == ascii_lower(y); }));
}

namespace {

// Ages are whole seconds: the clock of the last tick (a few ms old) is close enough and costs a
// fifth of a full read, which every hit pays.
std::chrono::system_clock::time_point coarse_now() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

DnsCache DnsCache::create(Clock clock) {
  auto shared = std::make_shared<Shared>();
  shared->clock = clock ? std::move(clock) : Clock(&coarse_now);
  return DnsCache(std::move(shared));
}

std::optional<std::vector<CacheRecord>> DnsCache::get(std::string_view name,
                                                      std::uint16_t type) const {
  std::optional<std::vector<CacheRecord>> out;
  visit(name, type,
        [&](std::span<const CacheRecord> records) { out.emplace(records.begin(), records.end()); });
  return out;
}

void DnsCache::set(std::string name, std::uint16_t type, std::vector<CacheRecord> records,
                   bool authoritative, std::uint64_t generation) const {
  std::uint64_t ttl = records.empty() ? 0 : UINT64_MAX;
  for (const auto& r : records) ttl = std::min(ttl, r.ttl);
  const std::size_t hash = hash_of(name, type);
  Key key{std::move(name), type, hash};
  Shard& shard = shared_->shards[shard_of(hash)];
  const auto now = shared_->clock();
  shared_->seen.mark(hash);
  const std::lock_guard guard(shard.lock);
  if (generation < shared_->floor.load(std::memory_order_acquire)) return;
  shard.entries.insert_or_assign(std::move(key),
                                 CacheEntry{std::move(records), now, ttl, authoritative});
}

namespace {

void raise(std::atomic<std::uint64_t>& floor, std::uint64_t generation) noexcept {
  std::uint64_t seen = floor.load(std::memory_order_relaxed);
  while (seen < generation &&
         !floor.compare_exchange_weak(seen, generation, std::memory_order_seq_cst)) {
  }
}

}  // namespace

void DnsCache::forget(std::span<const std::string> names, std::uint64_t generation) const {
  raise(shared_->floor, generation);
  // Gathered by shard, so that a commit of many names takes each shard's lock once.
  std::vector<KeyView> keys;
  for (const std::string& name : names) {
    // Not filtered by `seen`: the mark of a set in flight may not be visible here yet.
    for (const std::uint16_t type : {kTypeA, kTypeAaaa}) {
      keys.push_back(KeyView{name, type, hash_of(name, type)});
    }
  }
  std::sort(keys.begin(), keys.end(),
            [](const KeyView& a, const KeyView& b) { return shard_of(a.hash) < shard_of(b.hash); });
  for (auto from = keys.begin(); from != keys.end();) {
    const std::size_t index = shard_of(from->hash);
    const auto to = std::find_if(from, keys.end(),
                                 [index](const KeyView& k) { return shard_of(k.hash) != index; });
    Shard& shard = shared_->shards[index];
    const std::lock_guard guard(shard.lock);
    for (; from != to; ++from) shard.entries.erase(*from);
  }
}

void DnsCache::clear(std::uint64_t generation) const {
  raise(shared_->floor, generation);
  for (Shard& shard : shared_->shards) {
    const std::lock_guard guard(shard.lock);
    shard.entries.clear();
  }
}

void DnsCache::Index::insert_or_assign(Key key, CacheEntry entry) {
  // At most half full, so that a probe for a name not held ends within a slot or two.
  if ((count_ + 1) * 2 > slots_.size()) resize(std::max<std::size_t>(16, slots_.size() * 2));
  Slot& slot = slots_[probe(KeyView{key.name, key.type, key.hash})];
  if (slot.node) {
    slot.node->entry = std::move(entry);
    return;
  }
  slot.hash = key.hash;
  slot.node = std::make_unique<Node>(Node{std::move(key), std::move(entry)});
  ++count_;
}

void DnsCache::Index::erase(const KeyView& key) noexcept {
  if (slots_.empty()) return;
  std::size_t hole = probe(key);
  if (!slots_[hole].node) return;
  slots_[hole].node.reset();
  --count_;
  // Linear probing keeps no tombstones: each later slot of the run whose home does not lie
  // between the hole and it (cyclically) moves into the hole, which moves on.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = (hole + 1) & mask; slots_[i].node; i = (i + 1) & mask) {
    const std::size_t from_home = (i - home(slots_[i].hash)) & mask;
    const std::size_t from_hole = (i - hole) & mask;
    if (from_home >= from_hole) {
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
  }
}

void DnsCache::Index::place(std::size_t hash, std::unique_ptr<Node> node) noexcept {
  std::size_t i = home(hash);
  while (slots_[i].node) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = Slot{hash, std::move(node)};
}

void DnsCache::Index::resize(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  for (Slot& slot : old) {
    if (slot.node) place(slot.hash, std::move(slot.node));
  }
}

void DnsCache::Index::retain(const std::function<bool(const CacheEntry&)>& keep) {
  // Emptied slots would break the probe runs through them, so the kept nodes are placed again.
  std::size_t kept = 0;
  for (Slot& slot : slots_) {
    if (slot.node && !keep(slot.node->entry)) slot.node.reset();
    if (slot.node) ++kept;
  }
  count_ = kept;
  if (kept == 0) {
    slots_.clear();
    shift_ = 64;
    return;
  }
  resize(std::bit_ceil(std::max<std::size_t>(16, kept * 2)));
}

void DnsCache::cleanup() const {
  const auto now = shared_->clock();
  for (Shard& shard : shared_->shards) {
    const std::lock_guard guard(shard.lock);
    shard.entries.retain([now](const CacheEntry& entry) { return is_live(entry, now); });
  }
  log::debug(log::kCache, "Cache cleanup completed");
}

std::size_t DnsCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shared_->shards) {
    const std::shared_lock guard(shard.lock);
    n += shard.entries.size();
  }
  return n;
}

const DnsCache CACHE = DnsCache::create();

}  // namespace orvik
