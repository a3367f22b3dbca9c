#include "db/snapshot.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <thread>
#include <utility>

#include "utils/hash_bits.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// Tables smaller than this are built on one thread: starting others costs more.
constexpr std::size_t kParallelRows = 100'000;
// How far back a snapshot remembers what its patches replaced.
constexpr std::size_t kPatchesKept = 64;
constexpr std::size_t kPatchOwnersKept = 65'536;
// More threads than this gain little: the build is then bound by memory and the allocator.
constexpr unsigned kMaxBuildThreads = 8;

void fold_in_place(std::string& name) {
  for (char& c : name) c = ascii_lower(c);
}

// owner_key() into a buffer kept across calls, which then allocates only when a longer name
// comes.
void owner_key_into(std::string_view name, std::string& out) {
  if (name.ends_with('.')) name.remove_suffix(1);
  out.assign(name);
  fold_in_place(out);
}

// One per CPU this process may run on, at most kMaxBuildThreads; one for a small table.
unsigned build_threads(std::size_t rows) {
  if (rows < kParallelRows) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return std::clamp(static_cast<unsigned>(std::max(cpus, 1)), 1u, kMaxBuildThreads);
}

// f(0) .. f(n - 1), each on its own thread (f(0) on this one), all done on return.
template <typename F>
void run_parallel(unsigned n, F&& f) {
  std::vector<std::thread> pool;
  pool.reserve(n - 1);
  for (unsigned t = 1; t < n; ++t) pool.emplace_back([&f, t] { f(t); });
  f(0);
  for (auto& th : pool) th.join();
}

// The name directly above: the text after the first dot that ends a label, or the root for a
// name without one. Following it from an owner gives every text after such a dot, then the root.
std::optional<std::string_view> parent_of(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return parent_name(name);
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

// An owner's records once all its rows are in: checked with the TTLs they were stored with,
// then each RRset served with its least.
void finish_owner(std::string_view folded, std::vector<Record>& records,
                  std::vector<Finding>& found) {
  auto findings = check_owner(folded, records);
  found.insert(found.end(), std::make_move_iterator(findings.begin()),
               std::make_move_iterator(findings.end()));
  lower_rrset_ttls(records);
}

bool is_ns(const Record& r) {
  return r.record_type == "NS";
}

}  // namespace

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

std::string fold_name(std::string_view name) {
  std::string folded(name);
  fold_in_place(folded);
  return folded;
}

std::string owner_key(std::string_view name) {
  std::string key;
  owner_key_into(name, key);
  return key;
}

std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                 std::span<const ZoneInfo> zones) {
  const std::string folded = fold_name(name);
  std::vector<std::string> zone_names;
  zone_names.reserve(zones.size());
  for (const auto& zone : zones) zone_names.push_back(owner_key(zone.name));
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

class ZoneSnapshot::NameFilter {
 public:
  // 16 to 32 bits a name: about one name in twenty that is not there still needs the look-up.
  explicit NameFilter(std::size_t names)
      : bits(std::max<std::size_t>(names, 64) * 16), added(names) {}
  // A name that came to exist in a patch. Once crowded, no longer: the patch makes it again.
  void add(std::size_t hash) noexcept {
    if (crowded()) return;
    bits.mark(hash);
    added.fetch_add(1, std::memory_order_relaxed);
  }
  // Twice the names it was made for were added: made again, so that it keeps telling.
  [[nodiscard]] bool crowded() const noexcept {
    return added.load(std::memory_order_relaxed) > bits.size() / 8;
  }

  HashBits bits;
  std::atomic<std::size_t> added;
};

void ZoneSnapshot::fill_filter() {
  std::size_t names = 0;
  for (const auto& shard : names_.shards) names += shard ? shard->size() : 0;
  auto filter = std::make_shared<NameFilter>(names);
  // Walking a million names' nodes is mostly waiting for memory: a few threads share it.
  const unsigned n = build_threads(names);
  run_parallel(n, [&](unsigned t) {
    for (std::size_t i = t; i < Names::kShards; i += n) {
      if (const auto& shard = names_.shards[i]) {
        for (const auto& entry : *shard) filter->bits.mark(Key(entry.first).hash);
      }
    }
  });
  filter_ = std::move(filter);
}

const ZoneSnapshot::Name* ZoneSnapshot::find_name(const Key& key) const {
  if (filter_ && !filter_->bits.may_hold(key.hash)) return nullptr;
  return names_.find(key);
}

// Writes into a copy of a snapshot. A shard is copied the first time it is written and written
// in place after that; shards never written stay shared with the base.
class ZoneSnapshot::Builder {
 public:
  explicit Builder(const ZoneSnapshot* base)
      : s_(base != nullptr ? std::make_shared<ZoneSnapshot>(*base)
                           : std::make_shared<ZoneSnapshot>()) {
    s_->id_ = next_id();
    s_->patch_.reset();
  }

  // This snapshot is `base` with `owners` replaced.
  void note_patch(const ZoneSnapshot& base, std::vector<std::string> owners) {
    auto p = std::make_shared<Patch>();
    p->base = base.id_;
    p->owner_total = owners.size();
    p->owners = std::move(owners);
    if (const auto& before = base.patch_;
        before && before->depth < kPatchesKept &&
        before->owner_total + p->owner_total <= kPatchOwnersKept) {
      p->depth = before->depth + 1;
      p->owner_total += before->owner_total;
      p->before = before;
    }
    s_->patch_ = std::move(p);
  }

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
    if (created) {
      it = shard.try_emplace(std::string(folded)).first;
      came_to_exist(key);
    }
    Name& name = it->second;
    s_->row_count_ -= name.records.size();
    name.records = {};
    append_records(name.records, rows);
    finish_owner(folded, name.records, found_);
    s_->row_count_ += name.records.size();
    std::shared_ptr<const ZoneInfo> zone;
    if (zone_name) zone = make_zone(std::move(*zone_name), name.records);
    if (created) link(folded);
    set_zone(key, std::move(zone));
  }

  // A whole table into an empty snapshot, on a few threads at once. Each thread first turns one
  // stretch of the rows into records, in store order (cut where a spelling starts, so that every
  // spelling is one thread's), which is most of the work; then each puts the spellings of its own
  // shards into them, taking the stretches in order, so that an owner's rows stay in store order;
  // then the names above the owners are linked in rounds, one level up per round, each name by the
  // thread whose shards hold it.
  void fill(std::span<Row> rows) {
    const unsigned n = build_threads(rows.size());
    for (std::size_t i = 0; i < Names::kShards; ++i) {
      s_->names_.shards[i] = std::make_shared<Names::Shard>();
      fresh_names_.set(i);
    }
    // Made here and shared with nobody yet; each is written by one thread only, the one that
    // owner_of() names.
    const auto shard_at = [this](std::size_t i) -> Names::Shard& {
      return const_cast<Names::Shard&>(*s_->names_.shards[i]);
    };
    const auto owner_of = [n](const Key& k) { return Names::shard_of(k) % n; };

    std::vector<std::size_t> bounds(n + 1, rows.size());
    bounds[0] = 0;
    for (unsigned t = 1; t < n; ++t) {
      std::size_t b = std::max(bounds[t - 1], rows.size() / n * t);
      while (b != 0 && b < rows.size() && rows[b].domain == rows[b - 1].domain) ++b;
      bounds[t] = b;
    }
    // One spelling's rows as records, with its folded owner.
    struct Spelling {
      std::string folded;
      std::size_t shard = 0;
      std::vector<Record> records;
      std::string_view stored;  // the owner as its rows spell it
      bool ns = false;
    };
    // spellings[t][d]: those of stretch t in the shards of thread d, in store order.
    std::vector<std::vector<std::vector<Spelling>>> spellings(
        n, std::vector<std::vector<Spelling>>(n));
    run_parallel(n, [&](unsigned t) {
      auto& out = spellings[t];
      for (auto& to : out) to.reserve((bounds[t + 1] - bounds[t]) / n + 16);
      for (std::size_t i = bounds[t]; i < bounds[t + 1];) {
        std::size_t end = i + 1;
        while (end < bounds[t + 1] && rows[end].domain == rows[i].domain) ++end;
        const auto span = rows.subspan(i, end - i);
        Spelling sp;
        owner_key_into(span.front().domain, sp.folded);
        const Key key(sp.folded);
        sp.shard = Names::shard_of(key);
        sp.stored = span.front().domain;
        sp.ns = std::any_of(span.begin(), span.end(),
                            [](const Row& r) { return r.record.record_type == "NS"; });
        append_records(sp.records, span);
        out[owner_of(key)].push_back(std::move(sp));
        i = end;
      }
    });

    // Names created by thread `t` in its shards, counted by the name above them: for each thread
    // `d`, the names above in the shards of `d`, the next round's work for `d`. Counted first, as
    // most names share the one above them with many others.
    struct Above {
      std::vector<std::unordered_map<std::string_view, std::uint32_t>> counts;
      explicit Above(unsigned threads) : counts(threads) {}
    };
    std::vector<Above> links(n, Above(n));
    const auto created = [&](Above& out, std::string_view name) {
      if (const auto parent = parent_of(name)) ++out.counts[owner_of(Key(*parent))][*parent];
    };
    std::vector<std::size_t> counted(n, 0);
    std::vector<std::vector<Finding>> found(n);
    // Owners of NS rows, with their first NS row's spelling.
    std::vector<std::vector<std::pair<std::string_view, std::string_view>>> zone_owners(n);
    run_parallel(n, [&](unsigned d) {
      std::vector<std::size_t> per_shard(Names::kShards, 0);
      for (unsigned t = 0; t < n; ++t) {
        for (const Spelling& sp : spellings[t][d]) ++per_shard[sp.shard];
      }
      for (std::size_t i = d; i < Names::kShards; i += n) {
        // Room for the names above the owners too.
        if (per_shard[i] != 0) shard_at(i).reserve(per_shard[i] + per_shard[i] / 8);
      }
      for (unsigned t = 0; t < n; ++t) {
        for (Spelling& sp : spellings[t][d]) {
          auto& shard = shard_at(sp.shard);
          const auto [it, made] = shard.try_emplace(std::move(sp.folded));
          std::vector<Record>& records = it->second.records;
          // A zone is named as its first NS row spells it; rows already in are of spellings
          // before this one.
          if (sp.ns && std::none_of(records.begin(), records.end(), is_ns)) {
            zone_owners[d].emplace_back(it->first, sp.stored);
          }
          counted[d] += sp.records.size();
          if (records.empty()) {
            records = std::move(sp.records);
          } else {
            records.insert(records.end(), std::make_move_iterator(sp.records.begin()),
                           std::make_move_iterator(sp.records.end()));
          }
          if (made) created(links[d], it->first);
        }
      }
      for (std::size_t i = d; i < Names::kShards; i += n) {
        for (auto& [name, entry] : shard_at(i)) finish_owner(name, entry.records, found[d]);
      }
    });

    const auto pending = [&links] {
      return std::any_of(links.begin(), links.end(), [](const Above& from) {
        return std::any_of(from.counts.begin(), from.counts.end(),
                           [](const auto& counts) { return !counts.empty(); });
      });
    };
    while (pending()) {
      std::vector<Above> next(n, Above(n));
      run_parallel(n, [&](unsigned d) {
        for (unsigned t = 0; t < n; ++t) {
          for (const auto& [name, children] : links[t].counts[d]) {
            const Key key(name);
            auto& shard = shard_at(Names::shard_of(key));
            if (const auto it = shard.find(key); it != shard.end()) {
              it->second.children += children;
              continue;
            }
            const auto it = shard.try_emplace(std::string(name)).first;
            it->second.children = children;
            created(next[d], it->first);
          }
        }
      });
      links = std::move(next);
    }

    for (std::size_t i = 0; i < Names::kShards; ++i) {
      if (!s_->names_.shards[i]->empty()) continue;
      s_->names_.shards[i].reset();
      fresh_names_.reset(i);
    }
    for (unsigned t = 0; t < n; ++t) {
      found_.insert(found_.end(), std::make_move_iterator(found[t].begin()),
                    std::make_move_iterator(found[t].end()));
      s_->row_count_ += counted[t];
      for (const auto& [name, spelling] : zone_owners[t]) {
        const Key key(name);
        set_zone(key, make_zone(std::string(spelling), s_->names_.find(key)->records));
      }
    }
  }

  std::shared_ptr<ZoneSnapshot> finish() && {
    s_->findings_ = std::make_shared<const std::vector<Finding>>(std::move(found_));
    return std::move(s_);
  }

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
      came_to_exist(key);
      name = *parent;
    }
  }
  // Known to the filter the base's snapshots share: a bit set for them too only costs them a
  // look-up. A whole read has none yet and fills its own.
  void came_to_exist(const Key& key) {
    if (s_->filter_) s_->filter_->add(key.hash);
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
  static typename Map::Shard& writable(Map& map, std::bitset<Map::kShards>& fresh, const Key& key) {
    const std::size_t i = Map::shard_of(key);
    auto& slot = map.shards[i];
    if (!fresh.test(i)) {
      auto copy = slot ? std::make_shared<typename Map::Shard>(*slot)
                       : std::make_shared<typename Map::Shard>();
      fresh.set(i);
      slot = copy;
      return *copy;
    }
    // Made by this builder, so not shared yet: writing it changes no published snapshot.
    return const_cast<typename Map::Shard&>(*slot);
  }
  Names::Shard& names_shard(const Key& key) { return writable(s_->names_, fresh_names_, key); }
  Zones::Shard& zones_shard(const Key& key) { return writable(s_->zones_, fresh_zones_, key); }

  std::shared_ptr<ZoneSnapshot> s_;
  std::bitset<Names::kShards> fresh_names_;
  std::bitset<Zones::kShards> fresh_zones_;
  std::vector<Finding> found_;
};

std::shared_ptr<const ZoneSnapshot> ZoneSnapshot::from_rows(std::vector<Row> rows) {
  Builder b(nullptr);
  b.fill(rows);
  if (rows.size() >= kParallelRows) {
    // What the rows and the build's own lists held stays with the allocator's per-thread arenas
    // otherwise, some tens of megabytes per million rows, for as long as the snapshot lives.
    rows = {};
    malloc_trim(0);
  }
  auto s = std::move(b).finish();
  s->fill_filter();
  return s;
}

std::shared_ptr<const ZoneSnapshot> ZoneSnapshot::patched(const ZoneSnapshot& base,
                                                          std::vector<OwnerRows> changes) {
  std::vector<std::string> owners;
  owners.reserve(changes.size());
  Builder b(&base);
  for (OwnerRows& change : changes) {
    b.set_owner(change.folded, change.rows);
    owners.push_back(std::move(change.folded));
  }
  b.note_patch(base, std::move(owners));
  auto s = std::move(b).finish();
  // A bulk import crowds the filter: made again from every name, once.
  if (!s->filter_ || s->filter_->crowded()) s->fill_filter();
  return s;
}

std::uint64_t ZoneSnapshot::next_id() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<std::vector<std::string>> ZoneSnapshot::changed_since(std::uint64_t older_id) const {
  std::vector<std::string> out;
  if (older_id == id_) return out;
  for (const Patch* p = patch_.get(); p != nullptr; p = p->before.get()) {
    out.insert(out.end(), p->owners.begin(), p->owners.end());
    if (p->base == older_id) return out;
  }
  return std::nullopt;
}

const std::vector<Record>* ZoneSnapshot::records(std::string_view folded_name) const {
  const Name* name = find_name(Key(folded_name));
  return name == nullptr || name->records.empty() ? nullptr : &name->records;
}

bool ZoneSnapshot::exists(std::string_view folded_name) const {
  return find_name(Key(folded_name)) != nullptr;
}

ZoneSnapshot::Owner ZoneSnapshot::owner(std::string_view folded_name) const {
  const Name* name = find_name(Key(folded_name));
  if (name == nullptr) return {};
  return {name->records.empty() ? nullptr : &name->records, true};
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
