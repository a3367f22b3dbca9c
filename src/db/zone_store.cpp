#include "db/zone_store.hpp"

#include <array>
#include <utility>

#include "config/config.hpp"
#include "db/sqlite.hpp"

namespace orvik {

namespace {

using db::Connection;
using db::Step;

// Operators read this text back from sqlite_master; keep it exactly as it is.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS dns_records (\n"
    "    domain TEXT NOT NULL,\n"
    "    record_type TEXT NOT NULL CHECK(record_type IN ('A', 'AAAA', 'MX', 'TXT', 'NS', 'CNAME', "
    "'PTR', 'SOA', 'SRV', 'CAA', 'NAPTR', 'DS', 'DNSKEY', 'RRSIG', 'NSEC', 'TLSA', 'SSHFP')),\n"
    "    value TEXT NOT NULL,\n"
    "    ttl INTEGER DEFAULT 3600,\n"
    "    PRIMARY KEY (domain, record_type, value)\n"
    ") WITHOUT ROWID";

constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM dns_records";
constexpr std::string_view kInsertSeed =
    "INSERT OR IGNORE INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, 3600)";

constexpr std::string_view kSelectRecords =
    "SELECT value, ttl, record_type FROM dns_records WHERE domain = ?";
constexpr std::string_view kSelectZones =
    "SELECT DISTINCT domain FROM dns_records WHERE record_type = 'NS'";
constexpr std::string_view kSelectNameServers =
    "SELECT value FROM dns_records WHERE domain = ? AND record_type = 'NS'";
constexpr std::string_view kSelectSoa =
    "SELECT value FROM dns_records WHERE domain = ? AND record_type = 'SOA' LIMIT 1";

// Suffix test on the stored bytes. The primary key orders names by their first bytes, so no
// range of it holds the names that end in ".name", and the schema may carry no index on a
// reversed name (that would need a custom SQL function): this scans, stopping at the first hit
// (bench/zone_store_bench.cpp measures it). The comparison is on BLOBs so that it is byte for byte
// (on TEXT, substr and length count characters and length stops at a NUL) and no character of the
// name is a wildcard. Only TEXT owners count, as for "domain = ?"; that test comes second because
// it halves the cost of the scan there.
constexpr std::string_view kSelectDescendant =
    "SELECT 1 FROM dns_records WHERE "
    "substr(CAST(domain AS BLOB), -length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB) AND "
    "typeof(domain) = 'text' LIMIT 1";
constexpr std::string_view kSelectAnyRow = "SELECT 1 FROM dns_records LIMIT 1";

// The timers of every SOA that the server writes itself: serial, refresh, retry, expire, minimum.
constexpr std::string_view kSoaTail = " 1 10800 3600 604800 86400";

std::string soa_text(std::string_view primary, std::string_view domain) {
  std::string soa;
  soa.reserve(primary.size() + domain.size() + 12 + kSoaTail.size());
  soa.append(primary).append(" hostmaster.").append(domain).append(kSoaTail);
  return soa;
}

Status insert_seed_row(Connection& conn, const std::string& domain, std::string_view type,
                       const std::string& value) {
  auto st = conn.prepare(kInsertSeed);
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_text(1, domain); !b) return b;
  if (auto b = st->bind_text(2, type); !b) return b;
  if (auto b = st->bind_text(3, value); !b) return b;
  // OR IGNORE turns a conflicting row into Done; anything else is a real failure.
  if (st->step() != Step::Done) return fail(conn.last_error());
  return {};
}

// The one zone built from the configuration when the store holds none.
std::vector<ZoneInfo> fallback_zone() {
  auto config = ServerConfig::from_env();
  if (!config) return {};
  // An empty DNS_NS_RECORDS yields one empty entry, which names no server either.
  const std::string_view primary = config->ns_records.empty() || config->ns_records.front().empty()
                                       ? std::string_view(kFallbackNameServer)
                                       : std::string_view(config->ns_records.front());
  ZoneInfo zone;
  zone.soa = soa_text(primary, config->default_domain);
  zone.name = std::move(config->default_domain);
  zone.nameservers = std::move(config->ns_records);
  std::vector<ZoneInfo> zones;
  zones.push_back(std::move(zone));
  return zones;
}

std::vector<std::string> read_name_servers(Connection& conn, const std::string& zone) {
  std::vector<std::string> out;
  auto st = conn.prepare(kSelectNameServers);
  if (!st || !st->bind_text(1, zone)) return out;
  while (st->step() == Step::Row) {
    if (auto ns = st->column_text(0)) out.push_back(std::move(*ns));
  }
  return out;
}

std::optional<std::string> read_soa(Connection& conn, const std::string& zone) {
  auto st = conn.prepare(kSelectSoa);
  if (!st || !st->bind_text(1, zone)) return std::nullopt;
  if (st->step() != Step::Row) return std::nullopt;
  return st->column_text(0);
}

std::vector<ZoneInfo> read_zones(const std::string& db_path) {
  std::vector<ZoneInfo> zones;
  auto conn = Connection::open(db_path);
  if (!conn) return zones;
  auto st = conn->prepare(kSelectZones);
  if (!st) return zones;
  while (st->step() == Step::Row) {
    auto name = st->column_text(0);
    if (!name) continue;
    ZoneInfo zone;
    zone.nameservers = read_name_servers(*conn, *name);
    zone.soa = read_soa(*conn, *name);
    zone.name = std::move(*name);
    zones.push_back(std::move(zone));
  }
  return zones;
}

}  // namespace

Status init_db(const std::string& db_path, const std::string& default_domain,
               const std::string& default_ip) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  if (auto created = conn->exec(kCreateTable); !created) return created;

  auto count = conn->prepare(kCountRows);
  if (!count) return fail(std::move(count.error()));
  if (count->step() != Step::Row) return fail(conn->last_error());
  if (count->column_integer(0).value_or(0) != 0 || default_ip.empty()) return {};

  const std::string& d = default_domain;
  const std::string mail = "mail." + d;
  const std::string ns1 = "ns1." + d;
  const std::string ns2 = "ns2." + d;
  const std::array<std::array<std::string, 3>, 11> seed = {{
      {d, "A", default_ip},
      {"www." + d, "A", default_ip},
      {"api." + d, "A", default_ip},
      {mail, "A", default_ip},
      {ns1, "A", default_ip},
      {ns2, "A", default_ip},
      {d, "MX", "10 " + mail},
      {d, "TXT", "\"v=spf1 a mx ~all\""},
      {d, "NS", ns1},
      {d, "NS", ns2},
      {d, "SOA", soa_text(ns1, d)},
  }};
  // No enclosing transaction: each row commits by itself, and a failure keeps the rows before it.
  for (const auto& [domain, type, value] : seed) {
    if (auto inserted = insert_seed_row(*conn, domain, type, value); !inserted) return inserted;
  }
  return {};
}

std::vector<Record> lookup_records(const std::string& db_path, const std::string& name) {
  std::vector<Record> records;
  auto conn = Connection::open(db_path);
  if (!conn) return records;
  auto st = conn->prepare(kSelectRecords);
  if (!st || !st->bind_text(1, name)) return records;
  while (st->step() == Step::Row) {
    Record r;
    r.value = st->column_text(0).value_or("");
    const auto ttl = st->column_integer(1);
    r.ttl = ttl && *ttl >= 0 ? static_cast<std::uint64_t>(*ttl) : 0;
    r.record_type = st->column_text(2).value_or("");
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<ZoneInfo> get_authoritative_zones(const std::string& db_path) {
  auto zones = read_zones(db_path);
  if (zones.empty()) return fallback_zone();
  return zones;
}

std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                 std::span<const ZoneInfo> zones) {
  // Candidates from the whole name down to its last piece, each the text after one more dot.
  std::size_t start = 0;
  while (true) {
    const std::string_view candidate = name.substr(start);
    for (const auto& zone : zones) {
      if (zone.name == candidate) return zone;
    }
    const auto dot = name.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

bool has_descendants(const std::string& db_path, const std::string& name) {
  auto conn = Connection::open(db_path);
  if (!conn) return false;
  auto st = conn->prepare(name.empty() ? kSelectAnyRow : kSelectDescendant);
  if (!st) return false;
  if (!name.empty() && !st->bind_text(1, "." + name)) return false;
  return st->step() == Step::Row;
}

}  // namespace orvik
