// The zone store: one SQLite table, dns_records, that operators edit live with any SQLite tool.
// Queries read it through a snapshot of the whole table that is rebuilt whenever SQLite reports
// that another connection committed, so every query sees the current content without a scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors/errors.hpp"
#include "rr/record.hpp"

namespace orvik {

struct ZoneInfo {
  std::string name;  // as stored (letter case kept)
  std::vector<std::string> nameservers;
  std::optional<std::string> soa;
  std::uint64_t soa_ttl = 0;  // the TTL of the row `soa` came from
  friend bool operator==(const ZoneInfo&, const ZoneInfo&) = default;
};

// ASCII lower case: how names are keyed (RFC 4343 3). Other bytes are kept.
[[nodiscard]] std::string fold_name(std::string_view name);

// The whole table at one moment. Owner names are looked up folded (see fold_name).
class ZoneSnapshot {
 public:
  // Every row of the owner, in the store's order (primary key); nullptr when it owns none.
  [[nodiscard]] const std::vector<Record>* records(std::string_view folded_name) const;
  // The name owns rows, or some stored owner lies below it (an empty non-terminal, RFC 8020).
  // The root "" exists when any row does.
  [[nodiscard]] bool exists(std::string_view folded_name) const;
  // The deepest held zone (a name owning NS rows) whose name equals the name or one of the
  // texts after one of its dots, compared folded; nullptr when none.
  [[nodiscard]] const ZoneInfo* closest_zone(std::string_view folded_name) const;
  // Every held zone, without any fallback.
  [[nodiscard]] const std::vector<ZoneInfo>& zones() const noexcept { return zones_; }

  // Built from rows in store order; rows whose owner is not text are left out.
  struct Row {
    std::string domain;
    Record record;
  };
  [[nodiscard]] static std::shared_ptr<const ZoneSnapshot> from_rows(std::vector<Row> rows);

 private:
  // Lets the maps be searched with a string_view, so that a lookup allocates nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  template <typename V>
  using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  NameMap<std::vector<Record>> by_owner_;  // folded owner
  // Every text after a dot of a folded owner (the owners themselves are the keys above), and the
  // root when any row exists.
  std::unordered_set<std::string, NameHash, std::equal_to<>> existing_;
  std::vector<ZoneInfo> zones_;
  NameMap<std::size_t> zone_index_;  // folded zone name -> zones_
};

class ZoneStore;

// One per thread: its own connection with its statements prepared once. Not thread-safe.
class StoreReader {
 public:
  explicit StoreReader(std::shared_ptr<ZoneStore> store);
  ~StoreReader();
  StoreReader(StoreReader&&) noexcept;
  StoreReader& operator=(StoreReader&&) noexcept;

  // A snapshot holding every commit made before this call. `wait` bounds how long a lock held by
  // another connection is waited for; zero fails at once with an error for which is_busy() holds.
  // Any failure is an error: a failed read never reads as an empty store.
  [[nodiscard]] Result<std::shared_ptr<const ZoneSnapshot>> current(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What every reader of one database file shares: the newest snapshot, and the health state that
// logs a failing store once when it starts failing and once when it recovers.
[[nodiscard]] std::shared_ptr<ZoneStore> open_zone_store(std::string db_path);

// The lock of another connection outlasted the wait.
[[nodiscard]] bool is_busy(const DnsError& error);

// Creates the table when missing and seeds an empty one with the default zone.
[[nodiscard]] Status init_db(const std::string& db_path, const std::string& default_domain,
                             const std::string& default_ip);

// One-shot reads with a connection of their own, matching names without ASCII case.
[[nodiscard]] Result<std::vector<Record>> lookup_records(const std::string& db_path,
                                                         const std::string& name);
// The held zones; empty when the store holds none (the caller decides on a fallback zone).
[[nodiscard]] Result<std::vector<ZoneInfo>> get_authoritative_zones(const std::string& db_path);
[[nodiscard]] std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                               std::span<const ZoneInfo> zones);

}  // namespace orvik
