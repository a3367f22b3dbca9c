#include "xfr/zone.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "dns/builders.hpp"
#include "rr/rdata.hpp"
#include "rr/rrtype.hpp"
#include "utils/dns_utils.hpp"
#include "utils/dnssec_rdata.hpp"
#include "utils/text.hpp"

namespace orvik::xfr {

namespace {

constexpr std::uint32_t kDnskeyTtl = 3600;

std::uint32_t ttl_of(std::uint64_t ttl) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ttl, 0x7FFFFFFF));
}

std::string_view without_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// A name server of `zone` named `host` (folded).
bool serves(const ZoneInfo& zone, std::string_view host) {
  return std::any_of(zone.nameservers.begin(), zone.nameservers.end(),
                     [&](const std::string& ns) { return fold_name(without_dots(ns)) == host; });
}

std::uint64_t fnv(std::uint64_t h, Bytes b) {
  for (const std::uint8_t c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t hash_of(const Rr& rr) {
  const std::uint8_t fixed[] = {
      static_cast<std::uint8_t>(rr.type >> 8),         static_cast<std::uint8_t>(rr.type),
      static_cast<std::uint8_t>(rr.ttl >> 24),         static_cast<std::uint8_t>(rr.ttl >> 16),
      static_cast<std::uint8_t>(rr.ttl >> 8),          static_cast<std::uint8_t>(rr.ttl),
      static_cast<std::uint8_t>(rr.rdata.size() >> 8), static_cast<std::uint8_t>(rr.rdata.size())};
  std::uint64_t h = 0xcbf29ce484222325ULL;
  h = fnv(h, rr.owner);
  h = fnv(h, fixed);
  return fnv(h, rr.rdata);
}

// A sum of the records' hashes: independent of order, so that a change of a few records
// moves it by what they add and take away.
std::uint64_t digest_of(const Rr& soa, const std::vector<Rr>& body) {
  std::uint64_t h = hash_of(soa);
  for (const Rr& rr : body) h += hash_of(rr);
  return h;
}

std::uint64_t sum_of(const std::vector<Rr>& rrs) {
  std::uint64_t h = 0;
  for (const Rr& rr : rrs) h += hash_of(rr);
  return h;
}

void sort_unique(std::vector<Rr>& rrs) {
  std::sort(rrs.begin(), rrs.end());
  // Spellings of one owner in other letter case can give the same record twice.
  rrs.erase(std::unique(rrs.begin(), rrs.end(),
                        [](const Rr& a, const Rr& b) {
                          return a.owner == b.owner && a.type == b.type && a.rdata == b.rdata;
                        }),
            rrs.end());
}

// What a zone's transfer takes of an owner's rows (RFC 5936 3.2).
constexpr unsigned kOwn = 1;
constexpr unsigned kCut = 2;
constexpr unsigned kGlue = 4;

// `self`: the zone as `snap` holds it; `apex`: its folded name.
unsigned roles_of(const ZoneSnapshot& snap, const ZoneInfo* self, std::string_view apex,
                  std::string_view owner) {
  if (!at_or_below(owner, apex)) return 0;
  const ZoneInfo* closest = snap.closest_zone(owner);
  if (closest == self) return kOwn;
  // Up from the owner's zone to the delegation of this one that it lies below.
  for (const ZoneInfo* z = closest; z != nullptr && z != self;) {
    const std::string name = owner_key(z->name);
    if (name == apex) break;
    const ZoneInfo* up = snap.closest_zone(parent_name(name));
    if (up == self) {
      unsigned roles = name == owner ? kCut : 0;
      if (serves(*z, owner)) roles |= kGlue;
      return roles;
    }
    z = up;
  }
  return 0;
}

bool wanted(unsigned roles, std::uint16_t type) {
  if ((roles & kOwn) != 0) return true;
  if ((roles & kCut) != 0 && type == kTypeNs) return true;
  return (roles & kGlue) != 0 && (type == kTypeA || type == kTypeAaaa);
}

// The owner's records that a zone's transfer takes in these roles, appended unsorted.
void append_rows(std::vector<Rr>& out, LeftOut* left_out, std::string_view owner,
                 const std::vector<Record>& rows, unsigned roles) {
  const Message owner_wire = encode_dns_name(owner);
  for (const Record& r : rows) {
    // Rows the store never serves (no type, or a value its encoder refused) are not sent.
    if (r.type == 0 || !r.fault.empty()) {
      if (left_out != nullptr) {
        const bool too_long = r.fault == kFaultTooLong && wanted(roles, r.type);
        ++(too_long ? left_out->too_long : left_out->skipped);
      }
      continue;
    }
    if (r.type == kTypeSoa || !wanted(roles, r.type)) continue;
    out.push_back(Rr{owner_wire, r.type, ttl_of(r.ttl), r.rdata});
  }
}

// The owner's records that the zone's transfer holds, appended unsorted.
void append_owner(std::vector<Rr>& out, LeftOut* left_out, const ZoneSnapshot& snap,
                  const ZoneInfo* self, std::string_view apex, std::string_view owner,
                  const std::vector<Record>& rows) {
  if (const unsigned roles = roles_of(snap, self, apex, owner); roles != 0) {
    append_rows(out, left_out, owner, rows, roles);
  }
}

// The configured DNSKEY, when its owner is the zone's name.
std::optional<Rr> apex_dnskey(std::string_view apex, const Message& apex_wire,
                              const std::string* dnskey) {
  if (dnskey == nullptr) return std::nullopt;
  const auto pieces = split_unicode_space(*dnskey);
  if (pieces.empty() || fold_name(without_dots(pieces.front())) != apex) return std::nullopt;
  auto rdata = dnskey_rdata(*dnskey);
  if (!rdata) return std::nullopt;
  return Rr{apex_wire, kTypeDnskey, kDnskeyTtl, std::move(*rdata)};
}

// The zone named `apex` as `snap` holds it; nullptr when it holds none of that name.
const ZoneInfo* zone_named(const ZoneSnapshot& snap, std::string_view apex) {
  const ZoneInfo* z = snap.closest_zone(apex);
  return z != nullptr && owner_key(z->name) == apex ? z : nullptr;
}

}  // namespace

std::size_t wire_size(const Rr& rr) noexcept {
  return rr.owner.size() + 10 + rr.rdata.size();
}

std::size_t wire_size(std::span<const Rr> rrs) noexcept {
  std::size_t n = 0;
  for (const Rr& rr : rrs) n += wire_size(rr);
  return n;
}

namespace {

// Both SOAs, the records removed and those added.
std::size_t delta_bytes(const Delta& d) noexcept {
  return wire_size(d.from_soa) + wire_size(d.to_soa) + wire_size(d.removed) + wire_size(d.added);
}

}  // namespace

std::uint32_t soa_serial(Bytes rdata) {
  WireReader r(rdata);
  skip_name(r);
  skip_name(r);
  return r.u32();
}

Result<Rr> zone_soa(const ZoneInfo& zone) {
  if (!zone.soa) return fail(DnsError::protocol("no SOA row"));
  auto rdata = rdata::soa(*zone.soa);
  if (!rdata) return fail(DnsError::protocol("unusable SOA row: " + rdata.error().display()));
  return Rr{encode_dns_name(owner_key(zone.name)), kTypeSoa, ttl_of(zone.soa_ttl),
            std::move(*rdata)};
}

bool serial_greater(std::uint32_t a, std::uint32_t b) noexcept {
  return a != b && static_cast<std::uint32_t>(a - b) < 0x80000000u;
}

Result<ZoneContent> collect_zone(const ZoneSnapshot& snap, const ZoneInfo& zone,
                                 const std::string* dnskey) {
  ZoneContent out;
  out.name = owner_key(zone.name);
  auto soa = zone_soa(zone);
  if (!soa) return fail(std::move(soa.error()));
  out.soa = std::move(*soa);
  out.serial = soa_serial(out.soa.rdata);
  const ZoneInfo* self = snap.closest_zone(out.name);
  snap.for_each_owner([&](std::string_view owner, const std::vector<Record>& rows) {
    append_owner(out.body, &out.left_out, snap, self, out.name, owner, rows);
  });
  if (auto key = apex_dnskey(out.name, out.soa.owner, dnskey)) out.body.push_back(std::move(*key));
  sort_unique(out.body);
  out.digest = digest_of(out.soa, out.body);
  return out;
}

std::map<std::string, ZoneContent, std::less<>> collect_zones(const ZoneSnapshot& snap,
                                                              const std::string* dnskey) {
  std::map<std::string, ZoneContent, std::less<>> out;
  std::unordered_map<const ZoneInfo*, ZoneContent*> by_zone;
  for (const ZoneInfo& zone : snap.zones()) {
    auto soa = zone_soa(zone);
    if (!soa) continue;
    ZoneContent& c = out[owner_key(zone.name)];
    c.name = owner_key(zone.name);
    c.soa = std::move(*soa);
    c.serial = soa_serial(c.soa.rdata);
    by_zone[snap.closest_zone(c.name)] = &c;
  }
  const auto held = [&](const ZoneInfo* z) {
    const auto it = by_zone.find(z);
    return it == by_zone.end() ? nullptr : it->second;
  };
  // One walk: each owner to the zone it lies in, and up each delegation on its way, to the
  // zone delegating when it is the delegation's NS set or glue (as roles_of tells one zone).
  snap.for_each_owner([&](std::string_view owner, const std::vector<Record>& rows) {
    const ZoneInfo* z = snap.closest_zone(owner);
    if (z == nullptr) return;
    if (ZoneContent* c = held(z)) append_rows(c->body, &c->left_out, owner, rows, kOwn);
    while (true) {
      const std::string name = owner_key(z->name);
      if (name.empty()) return;
      const ZoneInfo* up = snap.closest_zone(parent_name(name));
      if (up == nullptr) return;
      const unsigned roles = (name == owner ? kCut : 0) | (serves(*z, owner) ? kGlue : 0);
      if (ZoneContent* c = roles != 0 ? held(up) : nullptr) {
        append_rows(c->body, &c->left_out, owner, rows, roles);
      }
      z = up;
    }
  });
  for (auto& [apex, c] : out) {
    if (auto key = apex_dnskey(apex, c.soa.owner, dnskey)) c.body.push_back(std::move(*key));
    sort_unique(c.body);
    c.digest = digest_of(c.soa, c.body);
  }
  return out;
}

std::vector<Rr> owner_records(const ZoneSnapshot& snap, const ZoneInfo& zone,
                              std::string_view owner, const std::string* dnskey,
                              LeftOut* left_out) {
  std::vector<Rr> out;
  const std::string apex = owner_key(zone.name);
  if (const auto* rows = snap.records(owner)) {
    append_owner(out, left_out, snap, snap.closest_zone(apex), apex, owner, *rows);
  }
  if (owner == apex) {
    if (auto key = apex_dnskey(apex, encode_dns_name(apex), dnskey)) out.push_back(std::move(*key));
  }
  sort_unique(out);
  return out;
}

void History::see(Entry& e, std::uint32_t serial, std::uint64_t digest) {
  const auto [it, fresh] = e.seen.try_emplace(serial, Seen{digest, false});
  if (!fresh && it->second.digest != digest) it->second.several = true;
}

void History::trim(Entry& e) {
  while (!e.deltas.empty() && e.delta_bytes > e.bytes) {
    const auto& d = *e.deltas.front();
    e.delta_bytes -= d.bytes;
    // A serial no delta starts from any more is answered with the whole zone: what was seen
    // under it is no longer needed.
    const auto it = e.seen.find(d.from_serial);
    if (it != e.seen.end() && --it->second.starts == 0 && it->first != e.serial) e.seen.erase(it);
    e.deltas.pop_front();
  }
}

History::Change History::record(Entry& e, const Rr& soa, std::uint64_t digest, std::size_t bytes,
                                std::optional<std::pair<std::vector<Rr>, std::vector<Rr>>> delta) {
  Change change;
  change.old_serial = e.serial;
  const bool same = delta ? delta->first.empty() && delta->second.empty() && e.soa == soa
                          : e.soa == soa && e.digest == digest;
  if (same) return change;
  change.changed = true;
  const std::uint32_t serial = soa_serial(soa.rdata);
  change.serial_raised = serial_greater(serial, e.serial);
  if (!delta) {
    // The way here is not known: no older version leads to this one.
    e.deltas.clear();
    e.delta_bytes = 0;
    std::erase_if(e.seen, [&](const auto& seen) { return seen.first != serial; });
    if (const auto it = e.seen.find(serial); it != e.seen.end()) it->second.starts = 0;
  } else {
    ++e.seen[e.serial].starts;
    auto d = std::make_shared<Delta>();
    d->from_serial = e.serial;
    d->from_digest = e.digest;
    d->from_soa = e.soa;
    d->to_soa = soa;
    d->removed = std::move(delta->first);
    d->added = std::move(delta->second);
    d->bytes = delta_bytes(*d);
    e.delta_bytes += d->bytes;
    e.deltas.push_back(std::move(d));
  }
  e.soa = soa;
  e.serial = serial;
  e.digest = digest;
  e.bytes = bytes;
  see(e, serial, digest);
  trim(e);
  return change;
}

History::Change History::observe(const ZoneContent& content, const ZoneContent* previous) {
  std::lock_guard lock(mutex_);
  const std::size_t bytes = wire_size(content.soa) + wire_size(content.body);
  auto it = zones_.find(content.name);
  if (it == zones_.end()) {
    Change change;
    change.first = true;
    Entry& e = zones_[content.name];
    e.soa = content.soa;
    e.serial = content.serial;
    e.digest = content.digest;
    e.left_out = content.left_out;
    e.bytes = bytes;
    see(e, e.serial, e.digest);
    return change;
  }
  std::optional<std::pair<std::vector<Rr>, std::vector<Rr>>> delta;
  if (previous != nullptr) {
    delta.emplace();
    std::set_difference(previous->body.begin(), previous->body.end(), content.body.begin(),
                        content.body.end(), std::back_inserter(delta->first));
    std::set_difference(content.body.begin(), content.body.end(), previous->body.begin(),
                        previous->body.end(), std::back_inserter(delta->second));
  }
  it->second.left_out = content.left_out;
  return record(it->second, content.soa, content.digest, bytes, std::move(delta));
}

std::optional<History::Change> History::apply(std::string_view zone, const Rr& soa,
                                              std::vector<Rr> removed, std::vector<Rr> added,
                                              std::ptrdiff_t skipped_change,
                                              std::ptrdiff_t too_long_change) {
  std::lock_guard lock(mutex_);
  auto it = zones_.find(zone);
  if (it == zones_.end()) return std::nullopt;
  Entry& e = it->second;
  const std::uint64_t digest =
      e.digest - hash_of(e.soa) + hash_of(soa) - sum_of(removed) + sum_of(added);
  const std::size_t bytes =
      e.bytes - wire_size(e.soa) + wire_size(soa) - wire_size(removed) + wire_size(added);
  const auto moved = [](std::size_t n, std::ptrdiff_t by) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + by);
  };
  e.left_out = {moved(e.left_out.skipped, skipped_change),
                moved(e.left_out.too_long, too_long_change)};
  return record(e, soa, digest, bytes, std::pair{std::move(removed), std::move(added)});
}

bool History::has(std::string_view zone) const {
  std::lock_guard lock(mutex_);
  return zones_.find(zone) != zones_.end();
}

LeftOut History::left_out(std::string_view zone) const {
  std::lock_guard lock(mutex_);
  const auto it = zones_.find(zone);
  return it == zones_.end() ? LeftOut{} : it->second.left_out;
}

History::Kept History::kept(std::string_view zone) const {
  std::lock_guard lock(mutex_);
  const auto it = zones_.find(zone);
  if (it == zones_.end()) return {};
  const Entry& e = it->second;
  return {e.bytes, e.delta_bytes, e.deltas.size(), e.seen.size()};
}

std::optional<Delta> History::since(std::string_view zone, const Rr& soa, std::uint32_t serial,
                                    std::optional<std::uint64_t> digest) const {
  std::lock_guard lock(mutex_);
  auto it = zones_.find(zone);
  if (it == zones_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.soa != soa || (digest && e.digest != *digest)) return std::nullopt;
  const auto seen = e.seen.find(serial);
  if (seen == e.seen.end() || seen->second.several) return std::nullopt;
  const auto first = std::find_if(e.deltas.begin(), e.deltas.end(), [&](const auto& d) {
    return d->from_serial == serial && d->from_digest == seen->second.digest;
  });
  if (first == e.deltas.end()) return std::nullopt;
  // The deltas from there, folded into one: a record added and removed again is in neither.
  std::set<Rr> removed;
  std::set<Rr> added;
  for (auto d = first; d != e.deltas.end(); ++d) {
    for (const Rr& rr : (*d)->removed) {
      if (added.erase(rr) == 0) removed.insert(rr);
    }
    for (const Rr& rr : (*d)->added) {
      if (removed.erase(rr) == 0) added.insert(rr);
    }
  }
  Delta out;
  out.from_serial = serial;
  out.from_digest = seen->second.digest;
  out.from_soa = (*first)->from_soa;
  out.to_soa = e.soa;
  out.removed.assign(removed.begin(), removed.end());
  out.added.assign(added.begin(), added.end());
  out.bytes = delta_bytes(out);
  // The reply holds the current SOA twice more, the whole zone's once more (RFC 1995 2, 4):
  // the whole zone when the difference would take more.
  if (out.bytes + wire_size(e.soa) > e.bytes) return std::nullopt;
  return out;
}

namespace {

// Where a changed owner may show in the zones `snap` holds: the zone it lies in, and above each
// delegation on its way up, the zone delegating (the owner its NS set or glue), with the name
// servers of a changed delegation. `out`: folded zone name to owners.
void note_owner(const ZoneSnapshot& snap, std::string_view owner,
                std::map<std::string, std::set<std::string>>& out) {
  const ZoneInfo* z = snap.closest_zone(owner);
  if (z == nullptr) return;
  out[owner_key(z->name)].emplace(owner);
  while (true) {
    const std::string name = owner_key(z->name);
    if (name.empty()) return;
    const ZoneInfo* up = snap.closest_zone(parent_name(name));
    if (up == nullptr) return;
    auto& above = out[owner_key(up->name)];
    if (name == owner) {
      above.emplace(owner);
      for (const std::string& ns : z->nameservers) {
        std::string host = fold_name(without_dots(ns));
        if (at_or_below(host, name)) above.emplace(std::move(host));
      }
    } else if (serves(*z, owner)) {
      above.emplace(owner);
    }
    z = up;
  }
}

}  // namespace

bool ZoneWatch::current(const ZoneSnapshot& snap, const std::string* dnskey) const {
  return last_.get() == &snap && (dnskey != nullptr ? *dnskey : std::string()) == last_key_;
}

std::vector<ZoneWatch::Event> ZoneWatch::update(std::shared_ptr<const ZoneSnapshot> snap,
                                                const std::string* dnskey, History& history) {
  std::string key = dnskey != nullptr ? *dnskey : std::string();
  std::optional<std::vector<std::string>> owners;
  if (last_ && key == last_key_) owners = snap->changed_since(last_->id());
  std::map<std::string, std::set<std::string>> touched;
  bool whole = !owners;
  if (owners) {
    for (const std::string& owner : *owners) {
      // A zone made or gone moves owners between zones: only a whole walk knows where.
      if ((zone_named(*last_, owner) == nullptr) != (zone_named(*snap, owner) == nullptr)) {
        whole = true;
        break;
      }
      note_owner(*last_, owner, touched);
      note_owner(*snap, owner, touched);
    }
  }
  std::vector<Event> events;
  if (whole) {
    events = walk_all(*snap, dnskey, history);
  } else {
    for (const auto& [apex, names] : touched) {
      const ZoneInfo* now = zone_named(*snap, apex);
      const ZoneInfo* before = zone_named(*last_, apex);
      if (now == nullptr || before == nullptr) continue;
      auto soa = zone_soa(*now);
      if (!soa) {
        if (history.has(apex)) behind_.insert(apex);
        continue;
      }
      History::Change change;
      if (behind_.contains(apex) || !history.has(apex)) {
        auto content = collect_zone(*snap, *now, dnskey);
        if (!content) continue;
        change = history.observe(*content);
        behind_.erase(apex);
      } else {
        std::vector<Rr> removed;
        std::vector<Rr> added;
        LeftOut left_before;
        LeftOut left_now;
        for (const std::string& owner : names) {
          const auto old_rrs = owner_records(*last_, *before, owner, dnskey, &left_before);
          const auto new_rrs = owner_records(*snap, *now, owner, dnskey, &left_now);
          std::set_difference(old_rrs.begin(), old_rrs.end(), new_rrs.begin(), new_rrs.end(),
                              std::back_inserter(removed));
          std::set_difference(new_rrs.begin(), new_rrs.end(), old_rrs.begin(), old_rrs.end(),
                              std::back_inserter(added));
        }
        std::sort(removed.begin(), removed.end());
        std::sort(added.begin(), added.end());
        const auto by = [](std::size_t now_n, std::size_t before_n) {
          return static_cast<std::ptrdiff_t>(now_n) - static_cast<std::ptrdiff_t>(before_n);
        };
        change = *history.apply(apex, *soa, std::move(removed), std::move(added),
                                by(left_now.skipped, left_before.skipped),
                                by(left_now.too_long, left_before.too_long));
      }
      if (!change.first && change.changed) events.push_back({now->name, std::move(*soa), change});
    }
    // In the order of a whole walk: by name as stored.
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.zone < b.zone; });
  }
  last_ = std::move(snap);
  last_key_ = std::move(key);
  return events;
}

std::vector<ZoneWatch::Event> ZoneWatch::walk_all(const ZoneSnapshot& snap,
                                                  const std::string* dnskey, History& history) {
  ++whole_walks_;
  auto now = collect_zones(snap, dnskey);
  // The versions the history holds, collected again from the snapshot they were taken at.
  std::map<std::string, ZoneContent, std::less<>> before;
  if (last_) before = collect_zones(*last_, &last_key_);
  std::vector<Event> events;
  for (const ZoneInfo& zone : snap.zones()) {
    const std::string apex = owner_key(zone.name);
    const auto content = now.find(apex);
    if (content == now.end()) {
      if (history.has(apex)) behind_.insert(apex);
      continue;
    }
    const auto previous = before.find(apex);
    const bool known = previous != before.end() && !behind_.contains(apex);
    const auto change = history.observe(content->second, known ? &previous->second : nullptr);
    behind_.erase(apex);
    if (!change.first && change.changed) {
      events.push_back({zone.name, content->second.soa, change});
    }
    // Each zone's copies go as soon as it is compared.
    now.erase(content);
    if (previous != before.end()) before.erase(previous);
  }
  return events;
}

}  // namespace orvik::xfr
