#include "cache/cache.hpp"

#include "log/log.hpp"

namespace orvik {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Live while the age in whole seconds is not greater than the TTL; an entry stored after `now`
// (the clock was set back) has no age and counts as live.
bool is_live(const CacheEntry& entry, TimePoint now) {
  if (now < entry.inserted_at) return true;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.inserted_at);
  return static_cast<std::uint64_t>(age.count()) <= entry.ttl;
}

}  // namespace

std::size_t DnsCache::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.name);
  return h ^ (std::hash<std::uint16_t>{}(k.type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

DnsCache DnsCache::create(Clock clock) {
  auto shared = std::make_shared<Shared>();
  shared->clock = clock ? std::move(clock) : Clock(&std::chrono::system_clock::now);
  return DnsCache(std::move(shared));
}

std::optional<std::pair<std::string, std::uint64_t>> DnsCache::get(const std::string& name,
                                                                   std::uint16_t type) const {
  const Key key{name, type};  // copied before the lock is taken
  const std::lock_guard guard(shared_->lock);
  const auto it = shared_->entries.find(key);
  if (it == shared_->entries.end() || !is_live(it->second, shared_->clock())) return std::nullopt;
  return std::pair{it->second.value, it->second.ttl};
}

void DnsCache::set(std::string name, std::uint16_t type, std::string value,
                   std::uint64_t ttl) const {
  Key key{std::move(name), type};
  const std::lock_guard guard(shared_->lock);
  shared_->entries.insert_or_assign(std::move(key),
                                    CacheEntry{std::move(value), shared_->clock(), ttl});
}

void DnsCache::cleanup() const {
  const std::lock_guard guard(shared_->lock);
  const TimePoint now = shared_->clock();
  std::erase_if(shared_->entries, [now](const auto& item) { return !is_live(item.second, now); });
  log::debug(log::kCache, "Cache cleanup completed");
}

std::size_t DnsCache::size() const {
  const std::lock_guard guard(shared_->lock);
  return shared_->entries.size();
}

const DnsCache CACHE = DnsCache::create();

}  // namespace orvik
