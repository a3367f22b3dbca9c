#include "xfr/zone.hpp"

#include <algorithm>
#include <iterator>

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

// At or below `apex` (both folded); every name is below the root "".
bool at_or_below(std::string_view name, std::string_view apex) {
  if (apex.empty() || name == apex) return true;
  return name.size() > apex.size() && name.ends_with(apex) &&
         name[name.size() - apex.size() - 1] == '.';
}

std::string_view parent_of(std::string_view name) {
  const auto dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string_view without_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::uint64_t fnv(std::uint64_t h, Bytes b) {
  for (const std::uint8_t c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t digest_of(const ZoneContent& z) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&](const Rr& rr) {
    const std::uint8_t fixed[] = {static_cast<std::uint8_t>(rr.type >> 8),
                                  static_cast<std::uint8_t>(rr.type),
                                  static_cast<std::uint8_t>(rr.ttl >> 24),
                                  static_cast<std::uint8_t>(rr.ttl >> 16),
                                  static_cast<std::uint8_t>(rr.ttl >> 8),
                                  static_cast<std::uint8_t>(rr.ttl),
                                  static_cast<std::uint8_t>(rr.rdata.size() >> 8),
                                  static_cast<std::uint8_t>(rr.rdata.size())};
    h = fnv(h, rr.owner);
    h = fnv(h, fixed);
    h = fnv(h, rr.rdata);
  };
  add(z.soa);
  for (const Rr& rr : z.body) add(rr);
  return h;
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
  return Rr{encode_dns_name(fold_name(zone.name)), kTypeSoa, ttl_of(zone.soa_ttl),
            std::move(*rdata)};
}

bool serial_greater(std::uint32_t a, std::uint32_t b) noexcept {
  return a != b && static_cast<std::uint32_t>(a - b) < 0x80000000u;
}

Result<ZoneContent> collect_zone(const ZoneSnapshot& snap, const ZoneInfo& zone,
                                 const std::string* dnskey) {
  ZoneContent out;
  out.name = fold_name(zone.name);
  auto soa = zone_soa(zone);
  if (!soa) return fail(std::move(soa.error()));
  out.soa = std::move(*soa);
  out.serial = soa_serial(out.soa.rdata);
  const Message& apex_wire = out.soa.owner;

  const auto add_rows = [&](std::string_view owner, const std::vector<Record>& rows,
                            auto&& wanted) {
    const Message owner_wire = encode_dns_name(owner);
    for (const Record& r : rows) {
      // Rows the store never serves (no type, or a value its encoder refused) are not sent.
      if (r.type == 0 || !r.fault.empty()) {
        ++out.skipped;
        continue;
      }
      if (r.type == kTypeSoa || !wanted(r.type)) continue;
      out.body.push_back(Rr{owner_wire, r.type, ttl_of(r.ttl), r.rdata});
    }
  };
  const ZoneInfo* self = snap.closest_zone(out.name);
  std::vector<const ZoneInfo*> cuts;
  snap.for_each_owner([&](std::string_view owner, const std::vector<Record>& rows) {
    if (!at_or_below(owner, out.name)) return;
    const ZoneInfo* closest = snap.closest_zone(owner);
    if (closest == self) {
      add_rows(owner, rows, [](std::uint16_t) { return true; });
      return;
    }
    // A delegation: the topmost held zone below this one on the owner's way up.
    if (closest != nullptr && fold_name(closest->name) == owner && owner != out.name &&
        snap.closest_zone(parent_of(owner)) == self) {
      add_rows(owner, rows, [](std::uint16_t t) { return t == kTypeNs; });
      cuts.push_back(closest);
    }
  });
  // RFC 5936 3.2: glue for name servers at or below each delegation.
  for (const ZoneInfo* cut : cuts) {
    const std::string cut_name = fold_name(cut->name);
    for (const std::string& ns : cut->nameservers) {
      const std::string host = fold_name(without_dots(ns));
      if (!at_or_below(host, cut_name)) continue;
      if (const auto* rows = snap.records(host)) {
        add_rows(host, *rows, [](std::uint16_t t) { return t == kTypeA || t == kTypeAaaa; });
      }
    }
  }
  if (dnskey != nullptr) {
    const auto pieces = split_unicode_space(*dnskey);
    if (!pieces.empty() && fold_name(without_dots(pieces.front())) == out.name) {
      if (auto rdata = dnskey_rdata(*dnskey)) {
        out.body.push_back(Rr{apex_wire, kTypeDnskey, kDnskeyTtl, std::move(*rdata)});
      }
    }
  }
  std::sort(out.body.begin(), out.body.end());
  // Spellings of one owner in other letter case can give the same record twice.
  out.body.erase(std::unique(out.body.begin(), out.body.end(),
                             [](const Rr& a, const Rr& b) {
                               return a.owner == b.owner && a.type == b.type && a.rdata == b.rdata;
                             }),
                 out.body.end());
  out.digest = digest_of(out);
  return out;
}

History::Change History::observe(std::shared_ptr<const ZoneContent> content) {
  std::lock_guard lock(mutex_);
  Change change;
  auto it = zones_.find(content->name);
  if (it == zones_.end()) {
    change.first = true;
    zones_[content->name].current = std::move(content);
    return change;
  }
  Entry& e = it->second;
  const ZoneContent& old = *e.current;
  change.old_serial = old.serial;
  if (old.digest == content->digest && old.soa == content->soa && old.body == content->body) {
    return change;
  }
  change.changed = true;
  change.serial_raised = serial_greater(content->serial, old.serial);
  if (!change.serial_raised) {
    // The serial no longer names one content: older deltas would lead to the wrong one.
    e.deltas.clear();
  } else {
    auto d = std::make_shared<Delta>();
    d->from_serial = old.serial;
    d->from_soa = old.soa;
    d->to_soa = content->soa;
    std::set_difference(old.body.begin(), old.body.end(), content->body.begin(),
                        content->body.end(), std::back_inserter(d->removed));
    std::set_difference(content->body.begin(), content->body.end(), old.body.begin(),
                        old.body.end(), std::back_inserter(d->added));
    e.deltas.push_back(std::move(d));
    while (e.deltas.size() > max_deltas_) e.deltas.pop_front();
  }
  e.current = std::move(content);
  return change;
}

std::optional<std::vector<std::shared_ptr<const Delta>>> History::since(
    std::string_view zone, const Rr& soa, std::uint32_t serial,
    std::optional<std::uint64_t> digest) const {
  std::lock_guard lock(mutex_);
  auto it = zones_.find(zone);
  if (it == zones_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.current->soa != soa || (digest && e.current->digest != *digest)) return std::nullopt;
  for (std::size_t i = 0; i < e.deltas.size(); ++i) {
    if (e.deltas[i]->from_serial != serial) continue;
    return std::vector<std::shared_ptr<const Delta>>(
        e.deltas.begin() + static_cast<std::ptrdiff_t>(i), e.deltas.end());
  }
  return std::nullopt;
}

}  // namespace orvik::xfr
