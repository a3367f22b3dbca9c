// The zone store: one SQLite table, dns_records, read afresh by every query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace orvik {

struct Record {
  std::string value;
  std::uint64_t ttl = 0;
  std::string record_type;
  friend bool operator==(const Record&, const Record&) = default;
};

struct ZoneInfo {
  std::string name;
  std::vector<std::string> nameservers;
  std::optional<std::string> soa;
  friend bool operator==(const ZoneInfo&, const ZoneInfo&) = default;
};

// Creates the table when missing and seeds an empty one with the default zone.
[[nodiscard]] Status init_db(const std::string& db_path, const std::string& default_domain,
                             const std::string& default_ip);

// The reads never fail: an unreadable store reads as a store without records.
[[nodiscard]] std::vector<Record> lookup_records(const std::string& db_path,
                                                 const std::string& name);
[[nodiscard]] std::vector<ZoneInfo> get_authoritative_zones(const std::string& db_path);
[[nodiscard]] std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                               std::span<const ZoneInfo> zones);
// Whether any stored name lies below `name` (an empty non-terminal, RFC 8020), compared byte for
// byte; for the root "", whether any row exists at all.
[[nodiscard]] bool has_descendants(const std::string& db_path, const std::string& name);

}  // namespace orvik
