// The address cache: values served from the zone store, by name and address type, with a TTL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvik {

struct CacheEntry {
  std::string value;
  std::chrono::system_clock::time_point inserted_at;
  std::uint64_t ttl = 0;
};

class DnsCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A handle to a new, empty map; copies share the map. `clock` is for tests.
  [[nodiscard]] static DnsCache create(Clock clock = {});

  // The stored value and the TTL it was stored with, while the entry is live.
  [[nodiscard]] std::optional<std::pair<std::string, std::uint64_t>> get(const std::string& name,
                                                                         std::uint16_t type) const;
  void set(std::string name, std::uint16_t type, std::string value, std::uint64_t ttl) const;
  // Removes expired entries and logs "Cache cleanup completed" at debug level.
  void cleanup() const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Key {
    std::string name;
    std::uint16_t type;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Shared {
    mutable std::mutex lock;
    std::unordered_map<Key, CacheEntry, KeyHash> entries;
    Clock clock;
  };
  explicit DnsCache(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The process-wide cache, created empty during static initialisation, before anything runs.
extern const DnsCache CACHE;

}  // namespace orvik
