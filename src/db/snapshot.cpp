#include "db/snapshot.hpp"

#include <algorithm>
#include <bitset>
#include <unordered_set>
#include <utility>

#include "utils/text.hpp"

namespace orvik {

namespace {

void fold_in_place(std::string& name) {
  for (char& c : name) c = ascii_lower(c);
}

// The name directly above: the text after the first dot that ends a label, or the root for a
// name without one. Following it from an owner gives every text after such a dot, then the root.
std::optional<std::string_view> parent_of(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto dot = find_label_dot(name, 0);
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Where stored rows become the records a snapshot serves: every snapshot, whole or patched,
// turns its rows into records here, one owner's rows at a time, in store order.
void append_records(std::vector<Record>& out, std::span<ZoneSnapshot::Row> rows) {
  out.reserve(out.size() + rows.size());
  for (ZoneSnapshot::Row& row : rows) {
    // Type code and RDATA once per row and snapshot, not per query.
    prepare_stored_row(row.domain, row.record);
    out.push_back(std::move(row.record));
  }
}

bool is_ns(const Record& r) {
  return r.record_type == "NS";
}

// The zone at an owner of NS rows, named as its first NS row spells it. The owner's rows are
// merged across spellings in row order, so the first SOA row found there is the first of the
// table, even when it precedes every NS row. A value that could not be read (empty here) names no
// server and holds no SOA: such an NS row is left out, and such a first SOA row leaves the zone
// without one.
std::shared_ptr<const ZoneInfo> make_zone(std::string name, const std::vector<Record>& records) {
  auto zone = std::make_shared<ZoneInfo>();
  zone->name = std::move(name);
  bool soa_seen = false;
  for (const Record& r : records) {
    if (is_ns(r)) {
      if (!r.value.empty()) zone->nameservers.push_back(r.value);
    } else if (r.record_type == "SOA" && !soa_seen) {
      soa_seen = true;
      if (!r.value.empty()) {
        zone->soa = r.value;
        zone->soa_ttl = r.ttl;
      }
    }
  }
  return zone;
}

}  // namespace

std::string fold_name(std::string_view name) {
  std::string folded(name);
  fold_in_place(folded);
  return folded;
}

std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                 std::span<const ZoneInfo> zones) {
  const std::string folded = fold_name(name);
  std::vector<std::string> zone_names;
  zone_names.reserve(zones.size());
  for (const auto& zone : zones) zone_names.push_back(fold_name(zone.name));
  // Candidates from the whole name down to its last piece, each the text after one more dot.
  std::size_t start = 0;
  while (true) {
    const std::string_view candidate = std::string_view(folded).substr(start);
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (zone_names[i] == candidate) return zones[i];
    }
    const auto dot = find_label_dot(folded, start);
    if (dot == std::string::npos) return std::nullopt;
    start = dot + 1;
  }
}

// Writes into a copy of a snapshot. A shard is copied the first time it is written and written
// in place after that; shards never written stay shared with the base.
class ZoneSnapshot::Builder {
 public:
  explicit Builder(const ZoneSnapshot* base, std::size_t expected_names = 0)
      : s_(base != nullptr ? std::make_shared<ZoneSnapshot>(*base)
                           : std::make_shared<ZoneSnapshot>()),
        per_shard_(expected_names / Names::kShards + 1) {}

  // Replaces every row of one folded owner.
  void set_owner(std::string_view folded, std::span<Row> rows) {
    const Key key(folded);
    auto& shard = names_shard(key);
    auto it = shard.find(key);
    const bool had = it != shard.end() && !it->second.records.empty();
    if (rows.empty()) {
      if (!had) return;
      s_->row_count_ -= it->second.records.size();
      it->second.records = {};
      if (it->second.children == 0) {
        shard.erase(it);
        unlink(folded);
      }
      set_zone(key, nullptr);
      return;
    }
    // Before the rows are moved into records.
    const auto ns = std::find_if(rows.begin(), rows.end(),
                                 [](const Row& r) { return r.record.record_type == "NS"; });
    std::optional<std::string> zone_name;
    if (ns != rows.end()) zone_name = ns->domain;
    const bool created = it == shard.end();
    if (created) it = shard.try_emplace(std::string(folded)).first;
    Name& name = it->second;
    s_->row_count_ -= name.records.size();
    name.records = {};
    append_records(name.records, rows);
    s_->row_count_ += name.records.size();
    std::shared_ptr<const ZoneInfo> zone;
    if (zone_name) zone = make_zone(std::move(*zone_name), name.records);
    if (created) link(folded);
    set_zone(key, std::move(zone));
  }

  // Rows of one spelling, appended to its folded owner's rows: how a whole table is read in
  // store order, where the spellings of one owner need not come together.
  void append_run(std::string_view folded, std::span<Row> run) {
    const Key key(folded);
    const auto [it, created] = names_shard(key).try_emplace(std::string(folded));
    append_records(it->second.records, run);
    s_->row_count_ += run.size();
    if (created) link(folded);
  }

  // The zones of owners given rows by append_run, once every row is in: `first_ns` is the
  // spelling of the owner's first NS row.
  void finish_zone(std::string_view folded, std::string first_ns) {
    const Key key(folded);
    const Name* name = s_->names_.find(key);
    if (name == nullptr) return;
    set_zone(key, make_zone(std::move(first_ns), name->records));
  }

  std::shared_ptr<const ZoneSnapshot> finish() && { return std::move(s_); }

 private:
  // A name that has just come to exist: the name above it gains a child, and comes to exist
  // itself if it did not.
  void link(std::string_view name) {
    while (const auto parent = parent_of(name)) {
      const Key key(*parent);
      auto& shard = names_shard(key);
      if (const auto it = shard.find(key); it != shard.end()) {
        ++it->second.children;
        return;
      }
      shard.try_emplace(std::string(*parent)).first->second.children = 1;
      name = *parent;
    }
  }
  // A name that has just gone: the name above it loses a child, and goes too when that was its
  // last one and it owns no rows.
  void unlink(std::string_view name) {
    while (const auto parent = parent_of(name)) {
      const Key key(*parent);
      auto& shard = names_shard(key);
      const auto it = shard.find(key);
      if (it == shard.end()) return;
      if (--it->second.children != 0 || !it->second.records.empty()) return;
      shard.erase(it);
      name = *parent;
    }
  }

  void set_zone(const Key& key, std::shared_ptr<const ZoneInfo> zone) {
    if (!zone && s_->zones_.find(key) == nullptr) return;
    auto& shard = zones_shard(key);
    if (!zone) {
      if (shard.erase(std::string(key.name)) != 0) --s_->zone_count_;
      return;
    }
    auto [it, inserted] = shard.try_emplace(std::string(key.name));
    it->second = std::move(zone);
    if (inserted) ++s_->zone_count_;
  }

  template <typename Map>
  static typename Map::Shard& writable(Map& map, std::bitset<Map::kShards>& fresh, const Key& key,
                                       std::size_t reserve) {
    const std::size_t i = Map::shard_of(key);
    auto& slot = map.shards[i];
    if (!fresh.test(i)) {
      auto copy = slot ? std::make_shared<typename Map::Shard>(*slot)
                       : std::make_shared<typename Map::Shard>();
      if (!slot) copy->reserve(reserve);
      fresh.set(i);
      slot = copy;
      return *copy;
    }
    // Made by this builder, so not shared yet: writing it changes no published snapshot.
    return const_cast<typename Map::Shard&>(*slot);
  }
  Names::Shard& names_shard(const Key& key) {
    return writable(s_->names_, fresh_names_, key, per_shard_);
  }
  Zones::Shard& zones_shard(const Key& key) { return writable(s_->zones_, fresh_zones_, key, 0); }

  std::shared_ptr<ZoneSnapshot> s_;
  std::size_t per_shard_;
  std::bitset<Names::kShards> fresh_names_;
  std::bitset<Zones::kShards> fresh_zones_;
};

std::shared_ptr<const ZoneSnapshot> ZoneSnapshot::from_rows(std::vector<Row> rows) {
  // Sized once: rehashing while a million names go in costs more than counting them first.
  std::size_t spellings = rows.empty() ? 0 : 1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].domain != rows[i - 1].domain) ++spellings;
  }
  Builder b(nullptr, spellings + spellings / 4);
  std::vector<std::pair<std::string, std::string>> zone_owners;  // folded, first NS spelling
  std::unordered_set<std::string> zone_seen;                     // the folded names above
  std::string folded;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].domain == rows[i].domain) ++end;
    folded.assign(rows[i].domain);
    fold_in_place(folded);
    const bool ns = std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                rows.begin() + static_cast<std::ptrdiff_t>(end),
                                [](const Row& r) { return r.record.record_type == "NS"; });
    if (ns && zone_seen.insert(folded).second) zone_owners.emplace_back(folded, rows[i].domain);
    b.append_run(folded, std::span<Row>(rows).subspan(i, end - i));
    i = end;
  }
  for (auto& [name, spelling] : zone_owners) b.finish_zone(name, std::move(spelling));
  return std::move(b).finish();
}

std::shared_ptr<const ZoneSnapshot> ZoneSnapshot::patched(const ZoneSnapshot& base,
                                                          std::vector<OwnerRows> changes) {
  Builder b(&base);
  for (OwnerRows& change : changes) b.set_owner(change.folded, change.rows);
  return std::move(b).finish();
}

const std::vector<Record>* ZoneSnapshot::records(std::string_view folded_name) const {
  const Name* name = names_.find(Key(folded_name));
  return name == nullptr || name->records.empty() ? nullptr : &name->records;
}

bool ZoneSnapshot::exists(std::string_view folded_name) const {
  return names_.find(Key(folded_name)) != nullptr;
}

const ZoneInfo* ZoneSnapshot::closest_zone(std::string_view folded_name) const {
  // The whole name first, then the text after each dot: the deepest enclosing zone wins.
  std::size_t start = 0;
  while (true) {
    if (const auto* zone = zones_.find(Key(folded_name.substr(start)))) return zone->get();
    const auto dot = find_label_dot(folded_name, start);
    if (dot == std::string_view::npos) return nullptr;
    start = dot + 1;
  }
}

std::vector<ZoneInfo> ZoneSnapshot::zones() const {
  std::vector<ZoneInfo> out;
  out.reserve(zone_count_);
  for (const auto& shard : zones_.shards) {
    if (!shard) continue;
    for (const auto& [name, zone] : *shard) out.push_back(*zone);
  }
  std::sort(out.begin(), out.end(),
            [](const ZoneInfo& a, const ZoneInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace orvik
