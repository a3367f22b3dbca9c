// The zone store's content at one moment, in memory: records by owner, the names that exist and
// the zones. A snapshot is a value; the next one is built from it by replacing only the owners
// that changed, and shares everything else with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/zone_check.hpp"
#include "rr/record.hpp"

namespace orvik {

struct ZoneInfo {
  std::string name;  // as stored (letter case kept)
  std::vector<std::string> nameservers;
  std::optional<std::string> soa;
  std::uint64_t soa_ttl = 0;  // the TTL of the row `soa` came from
  friend bool operator==(const ZoneInfo&, const ZoneInfo&) = default;
};

// ASCII lower case: how names are keyed (RFC 4343 3). Other bytes are kept. SQLite's built-in
// lower() folds the same way, which the journal's index relies on.
[[nodiscard]] std::string fold_name(std::string_view name);
// How a stored owner or zone name is keyed: folded, without its final dot, since names are
// stored in either form ("www.ex." is "www.ex", "." the root "").
[[nodiscard]] std::string owner_key(std::string_view name);

// The deepest of `zones` whose name equals `name` or one of the texts after one of its dots,
// compared without ASCII case; the first in list order among equal names.
[[nodiscard]] std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                               std::span<const ZoneInfo> zones);

// The zone at an owner whose rows (every spelling, in store order) hold NS rows, named `name`,
// as the owner's first NS row spells it.
[[nodiscard]] std::shared_ptr<const ZoneInfo> make_zone(std::string name,
                                                        const std::vector<Record>& records);

class ZoneSnapshot {
 public:
  // One stored row.
  struct Row {
    std::string domain;
    Record record;
  };
  // Every row of one folded owner name now, in store order (primary key); none: it owns nothing.
  struct OwnerRows {
    std::string folded;
    std::vector<Row> rows;
  };

  // Every row of the owner, in the store's order (primary key); nullptr when it owns none.
  [[nodiscard]] const std::vector<Record>* records(std::string_view folded_name) const;
  // The name owns rows, or some stored owner lies below it (an empty non-terminal, RFC 8020).
  // The root "" exists when any row does.
  [[nodiscard]] bool exists(std::string_view folded_name) const;
  // records() and exists() of one name, from one look-up.
  struct Owner {
    const std::vector<Record>* records = nullptr;
    bool exists = false;
  };
  [[nodiscard]] Owner owner(std::string_view folded_name) const;
  // The deepest held zone (a name owning NS rows) whose name equals the name or one of the
  // texts after one of its dots, compared folded; nullptr when none.
  [[nodiscard]] const ZoneInfo* closest_zone(std::string_view folded_name) const;
  [[nodiscard]] bool has_zones() const noexcept { return zone_count_ != 0; }
  [[nodiscard]] std::size_t zone_count() const noexcept { return zone_count_; }
  // Every held zone, without any fallback, ordered by name as stored. Walks every zone.
  [[nodiscard]] std::vector<ZoneInfo> zones() const;
  // Calls f(folded_owner, records) for every name that owns rows, in no particular order.
  template <typename F>
  void for_each_owner(F&& f) const {
    for (const auto& shard : names_.shards) {
      if (!shard) continue;
      for (const auto& [name, n] : *shard) {
        if (!n.records.empty()) f(std::string_view(name), n.records);
      }
    }
  }
  // Stored rows read (those with a text owner).
  [[nodiscard]] std::size_t row_count() const noexcept { return row_count_; }
  // What check_owner found in the owners this snapshot's build turned into records: every owner
  // for a whole read, the replaced ones for a patch (changed_since() names them). Owners are
  // named folded.
  [[nodiscard]] const std::vector<Finding>& findings() const noexcept { return *findings_; }

  // A number no other snapshot of this process has.
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  // The folded owners whose rows may differ between the snapshot `older_id` and this one, when
  // this one was patched from it, directly or through a few patches; none when that is not known
  // (a whole read between them, or too many patches). What a commit touched, for the watchers
  // that follow zones.
  [[nodiscard]] std::optional<std::vector<std::string>> changed_since(std::uint64_t older_id) const;

  // Built from rows in store order; rows whose owner is not text are left out by the reader.
  [[nodiscard]] static std::shared_ptr<const ZoneSnapshot> from_rows(std::vector<Row> rows);
  // `base` with each listed owner's rows replaced; everything not listed is shared with `base`.
  [[nodiscard]] static std::shared_ptr<const ZoneSnapshot> patched(const ZoneSnapshot& base,
                                                                   std::vector<OwnerRows> changes);

  // A name and its hash, computed once for the shard and the map.
  struct Key {
    std::string_view name;
    std::size_t hash;
    explicit Key(std::string_view n) noexcept : name(n), hash(std::hash<std::string_view>{}(n)) {}
  };
  // Not noexcept on purpose: libstdc++ then keeps every node's hash beside it, so that walking a
  // bucket compares hashes instead of hashing each key it passes again.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return k.hash; }
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const Key& b) const noexcept { return a == b.name; }
    bool operator()(const Key& a, const std::string& b) const noexcept { return a.name == b; }
    bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
  };

  // A map split into shards by the key's hash. Shards are immutable once published and shared
  // between snapshots; a change copies only the shards it touches.
  template <typename V, std::size_t N>
  struct Sharded {
    using Shard = std::unordered_map<std::string, V, KeyHash, KeyEqual>;
    static constexpr std::size_t kShards = N;
    static std::size_t shard_of(const Key& k) noexcept { return (k.hash >> 20) % N; }
    [[nodiscard]] const V* find(const Key& k) const {
      const auto& shard = shards[shard_of(k)];
      if (!shard) return nullptr;
      const auto it = shard->find(k);
      return it == shard->end() ? nullptr : &it->second;
    }
    std::array<std::shared_ptr<const Shard>, N> shards{};
  };

  // One folded name that exists: the rows it owns, and how many names directly below it exist
  // (those whose text after their first dot is this name). It exists while either is non-zero.
  struct Name {
    std::vector<Record> records;
    std::uint32_t children = 0;
  };
  using Names = Sharded<Name, 4096>;
  using Zones = Sharded<std::shared_ptr<const ZoneInfo>, 64>;

 private:
  class Builder;
  // The owners one patch replaced, and the patches before it back to a bound.
  struct Patch {
    std::uint64_t base = 0;
    std::vector<std::string> owners;
    std::shared_ptr<const Patch> before;
    std::size_t depth = 1;
    std::size_t owner_total = 0;
  };
  // Hashes of the names that may exist. A name whose bit is clear does not, and a missing name
  // learns so without touching the shards, which are cold in the cache of a loop that spends
  // most of its time in the kernel. Bits are only ever set, so a patch shares its base's filter
  // and sets the bits of the names it adds; a name removed keeps its bit, at the cost of a
  // look-up.
  class NameFilter;
  [[nodiscard]] const Name* find_name(const Key& key) const;
  void fill_filter();
  static std::uint64_t next_id() noexcept;
  std::uint64_t id_ = next_id();
  std::shared_ptr<const Patch> patch_;
  std::shared_ptr<NameFilter> filter_;
  Names names_;
  Zones zones_;
  std::size_t zone_count_ = 0;
  std::size_t row_count_ = 0;
  std::shared_ptr<const std::vector<Finding>> findings_ =
      std::make_shared<const std::vector<Finding>>();
};

}  // namespace orvik
