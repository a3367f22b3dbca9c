#include "db/zone_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "log/log.hpp"
#include "rr/rrtype.hpp"

namespace orvik {

namespace {

// Rows the server answers with: a served type, and a value its encoder took.
bool served(const Record& r) {
  return r.type != 0 && r.fault.empty();
}

// Control bytes never reach a line raw: written \DDD, as presentation form does (RFC 1035 5.1).
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\{:03}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// The least and the greatest TTL of each served type at one owner. An owner holds few types,
// however many rows.
struct TtlRange {
  std::uint16_t type = 0;
  std::string_view mnemonic;
  std::uint64_t least = 0;
  std::uint64_t most = 0;
};

std::vector<TtlRange> ttl_ranges(std::span<const Record> records) {
  std::vector<TtlRange> out;
  for (const Record& r : records) {
    if (!served(r)) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const TtlRange& t) { return t.type == r.type; });
    if (it == out.end()) {
      out.push_back({r.type, r.record_type, r.ttl, r.ttl});
      continue;
    }
    it->least = std::min(it->least, r.ttl);
    it->most = std::max(it->most, r.ttl);
  }
  return out;
}

// RFC 4035 2.5 and 3.1.4.1: signatures and NSEC records stand beside a CNAME.
bool may_stand_beside_cname(std::string_view type) {
  return type == "CNAME" || type == "RRSIG" || type == "NSEC";
}

}  // namespace

std::string Finding::line() const {
  const std::string name = shown(owner);
  switch (kind) {
    case Kind::Unservable:
      return fmt::format("Stored record cannot be served: {} {} \"{}\": {}", name,
                         shown(record_type), shown(value), shown(detail));
    case Kind::CnameBesideData:
      return fmt::format("CNAME beside other data at {}: {}", name, detail);
    case Kind::CnameAtApex:
      return fmt::format("CNAME at the zone apex {}: {}", name, detail);
    case Kind::MixedTtl:
      return fmt::format("RRset with mixed TTLs: {} {}: {}", name, shown(record_type), detail);
    case Kind::BadSoa:
      return fmt::format("Zone without a usable SOA: {}: {}", name, shown(detail));
  }
  return {};
}

void log_findings(std::span<const Finding> appeared) {
  for (const Finding& f : appeared) {
    if (f.kind == Finding::Kind::Unservable && holds_placeholder(f.record_type, f.value)) {
      note_placeholder();
    } else {
      log::warn(log::kDb, "{}", f.line());
    }
  }
}

std::vector<Finding> check_owner(std::string_view owner, std::span<const Record> records) {
  std::vector<Finding> out;
  const auto add = [&](Finding::Kind kind, std::string_view type, std::string value,
                       std::string detail) {
    out.push_back(
        {kind, std::string(owner), std::string(type), std::move(value), std::move(detail)});
  };
  bool apex = false;
  std::size_t cnames = 0;
  for (const Record& r : records) {
    if (!r.fault.empty()) {
      add(Finding::Kind::Unservable, r.record_type, r.value, r.fault);
    } else if (r.type == 0 && rr_type(r.record_type) == nullptr) {
      // Only a table made without the type list holds such rows.
      add(Finding::Kind::Unservable, r.record_type, r.value, "not a record type of the table");
    }
    if (r.type == kTypeNs) apex = true;
    if (r.type == kTypeCname) ++cnames;
  }
  // Every whole read checks every owner: most hold one row, and cost no more than this.
  if (records.size() < 2 && !apex) return out;
  std::vector<std::string_view> beside;
  if (cnames != 0) {
    for (const Record& r : records) {
      if (r.record_type != "CNAME" && !may_stand_beside_cname(r.record_type) &&
          std::find(beside.begin(), beside.end(), r.record_type) == beside.end()) {
        beside.push_back(r.record_type);
      }
    }
  }
  if (cnames != 0 && (cnames > 1 || !beside.empty())) {
    // RFC 1034 3.6.2, RFC 2181 10.1: a CNAME owner holds nothing else, nor a second CNAME.
    std::string others;
    for (const auto type : beside) others += (others.empty() ? "" : ", ") + shown(type);
    if (cnames > 1) {
      others += fmt::format("{}{} CNAME rows", others.empty() ? "" : "; ", cnames);
    }
    add(apex ? Finding::Kind::CnameAtApex : Finding::Kind::CnameBesideData, "CNAME", {},
        std::move(others));
  }
  for (const TtlRange& t : ttl_ranges(records)) {
    if (t.least == t.most) continue;
    add(Finding::Kind::MixedTtl, t.mnemonic, {},
        fmt::format("TTLs from {} to {}; served with {} (RFC 2181 5.2)", t.least, t.most, t.least));
  }
  if (apex) {
    // The zone's SOA is its first SOA row (make_zone); the rest would be a second SOA RRset.
    std::size_t soas = 0;
    const Record* first = nullptr;
    for (const Record& r : records) {
      if (r.record_type != "SOA") continue;
      if (soas++ == 0) first = &r;
    }
    if (first == nullptr) {
      add(Finding::Kind::BadSoa, "SOA", {}, "no SOA row");
    } else if (!first->fault.empty()) {
      add(Finding::Kind::BadSoa, "SOA", {}, "SOA row \"" + first->value + "\": " + first->fault);
    } else if (soas > 1) {
      add(Finding::Kind::BadSoa, "SOA", {},
          fmt::format("{} SOA rows; only the first in key order is served", soas));
    }
  }
  return out;
}

void lower_rrset_ttls(std::span<Record> records) {
  if (records.size() < 2) return;
  const auto ranges = ttl_ranges(records);
  if (std::all_of(ranges.begin(), ranges.end(),
                  [](const TtlRange& t) { return t.least == t.most; })) {
    return;
  }
  for (Record& r : records) {
    if (!served(r)) continue;
    const auto it = std::find_if(ranges.begin(), ranges.end(),
                                 [&](const TtlRange& t) { return t.type == r.type; });
    r.ttl = it->least;
  }
}

void FindingLog::appeared(const std::vector<Finding>* before, const std::vector<Finding>& now,
                          std::vector<Finding>& out) {
  for (const Finding& f : now) {
    const bool stood =
        before != nullptr &&
        std::any_of(before->begin(), before->end(), [&](const Finding& b) { return b.same(f); });
    if (!stood) out.push_back(f);
  }
}

std::vector<Finding> FindingLog::whole(std::vector<Finding> found) {
  ByOwner now;
  for (Finding& f : found) now[f.owner].push_back(std::move(f));
  std::vector<Finding> out;
  std::lock_guard lock(mutex_);
  for (const auto& [owner, findings] : now) {
    const auto it = standing_.find(owner);
    appeared(it == standing_.end() ? nullptr : &it->second, findings, out);
  }
  standing_ = std::move(now);
  return out;
}

std::vector<Finding> FindingLog::owners(std::span<const std::string> checked,
                                        std::vector<Finding> found) {
  ByOwner now;
  for (Finding& f : found) now[f.owner].push_back(std::move(f));
  std::vector<Finding> out;
  std::lock_guard lock(mutex_);
  for (const std::string& owner : checked) {
    const auto before = standing_.find(owner);
    auto it = now.find(owner);
    if (it == now.end()) {
      if (before != standing_.end()) standing_.erase(before);
      continue;
    }
    appeared(before == standing_.end() ? nullptr : &before->second, it->second, out);
    standing_[owner] = std::move(it->second);
  }
  return out;
}

}  // namespace orvik
