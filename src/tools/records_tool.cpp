#include "tools/records_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/rows.hpp"
#include "db/snapshot.hpp"
#include "db/sql_text.hpp"
#include "db/sqlite.hpp"
#include "db/zone_check.hpp"
#include "rr/rdata.hpp"
#include "rr/rrtype.hpp"
#include "tools/rdata_text.hpp"
#include "tools/zone_file.hpp"
#include "utils/text.hpp"
#include "xfr/zone.hpp"

namespace orvik::tools {

namespace {

using db::Connection;
using Row = ZoneSnapshot::Row;

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUnusable = 2;

constexpr std::string_view kUsage =
    "usage: orvik_dns_server check [--db PATH]\n"
    "       orvik_dns_server import ZONEFILE [--zone NAME] [--replace] [--force] [--db PATH]\n"
    "       orvik_dns_server export ZONE [--db PATH]\n";

constexpr std::string_view kSelectAll =
    "SELECT domain, record_type, value, ttl FROM dns_records ORDER BY domain, record_type, value";

struct Options {
  std::string command;
  std::string db;
  std::optional<std::string> zone;
  bool replace = false;
  bool force = false;
  std::vector<std::string> operands;
};

template <typename... Args>
void say(std::FILE* to, fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(to, f, std::forward<Args>(args)...);
  fmt::print(to, "\n");
}

int usage_error(std::string_view what) {
  say(stderr, "orvik_dns_server: {}", what);
  fmt::print(stderr, "{}", kUsage);
  return kUnusable;
}

std::string default_db() {
  const char* path = std::getenv("DNS_DB_PATH");
  return path != nullptr ? path : "dns.db";
}

// Options anywhere after the subcommand; `--` ends them.
std::optional<Options> parse(std::span<char* const> args, int& status) {
  Options o;
  o.command = args[0];
  o.db = default_db();
  bool options = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 < args.size()) return std::string(args[++i]);
      status = usage_error(fmt::format("{} needs a value", a));
      return std::nullopt;
    };
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      fmt::print("{}", kUsage);
      status = kDone;
      return std::nullopt;
    } else if (options && a == "--db") {
      auto v = value();
      if (!v) return std::nullopt;
      o.db = *v;
    } else if (options && a == "--zone" && o.command == "import") {
      auto v = value();
      if (!v) return std::nullopt;
      o.zone = *v;
    } else if (options && a == "--replace" && o.command == "import") {
      o.replace = true;
    } else if (options && a == "--force" && o.command == "import") {
      o.force = true;
    } else if (options && a.starts_with("-") && a.size() > 1) {
      status = usage_error(fmt::format("{} does not take {}", o.command, a));
      return std::nullopt;
    } else {
      o.operands.emplace_back(a);
    }
  }
  const std::size_t wanted = o.command == "check" ? 0 : 1;
  if (o.operands.size() != wanted) {
    status = usage_error(wanted == 0 ? "check takes no operand"
                                     : o.command + (o.command == "import" ? " needs one ZONEFILE"
                                                                          : " needs one ZONE"));
    return std::nullopt;
  }
  return o;
}

// Every row, in key order, as the server reads them.
Result<std::vector<Row>> read_table(Connection& conn) {
  auto st = conn.prepare(kSelectAll);
  if (!st) return fail(std::move(st.error()));
  return db::collect_rows(conn, *st);
}

Result<Connection> open_existing(const std::string& path) {
  auto conn = Connection::open_read_only(path);
  if (!conn) return conn;
  // A file that is not there is refused by the open; one that is not a database, here.
  if (auto st = conn->prepare("SELECT 1 FROM dns_records LIMIT 1"); !st) {
    return fail(std::move(st.error()));
  }
  return conn;
}

// One folded owner's rows, in key order across its spellings, prepared as the server prepares
// them.
struct OwnerRows {
  std::string spelling;  // the first row's owner
  std::vector<Row> rows;
};
using Owners = std::map<std::string, OwnerRows>;

Owners by_owner(std::vector<Row> rows) {
  Owners out;
  for (Row& row : rows) {
    prepare_stored_row(row.domain, row.record);
    auto& o = out[owner_key(row.domain)];
    if (o.rows.empty()) o.spelling = row.domain;
    o.rows.push_back(std::move(row));
  }
  return out;
}

std::vector<Record> records_of(const OwnerRows& o) {
  std::vector<Record> out;
  out.reserve(o.rows.size());
  for (const Row& r : o.rows) out.push_back(r.record);
  return out;
}

// The deepest of `zones` at or above `name` (folded); none when no zone holds it.
std::optional<std::string> closest(const std::set<std::string>& zones, std::string name) {
  while (true) {
    if (zones.contains(name)) return name;
    if (name.empty()) return std::nullopt;
    name = std::string(parent_name(name));
  }
}

std::set<std::string> zones_of(const Owners& owners) {
  std::set<std::string> out;
  for (const auto& [name, o] : owners) {
    if (std::any_of(o.rows.begin(), o.rows.end(),
                    [](const Row& r) { return r.record.record_type == "NS"; })) {
      out.insert(name);
    }
  }
  return out;
}

std::string cannot_read(const std::string& path, const DnsError& e) {
  return fmt::format("orvik_dns_server: cannot read the table of {}: {}", path, e.display());
}

// Every row of an existing table, opened read-only; nothing when it cannot be read (said on
// standard error).
std::optional<std::vector<Row>> read_existing_table(const std::string& path) {
  auto conn = open_existing(path);
  if (!conn) {
    say(stderr, "{}", cannot_read(path, conn.error()));
    return std::nullopt;
  }
  auto rows = read_table(*conn);
  if (!rows) {
    say(stderr, "{}", cannot_read(path, rows.error()));
    return std::nullopt;
  }
  return std::move(*rows);
}

int run_check(const Options& o) {
  auto rows = read_existing_table(o.db);
  if (!rows) return kUnusable;
  const std::size_t row_count = rows->size();
  const Owners owners = by_owner(std::move(*rows));
  std::size_t found = 0;
  for (const auto& [name, rows_of] : owners) {
    for (const Finding& f : check_owner(rows_of.spelling, records_of(rows_of))) {
      say(stdout, "{}", f.line());
      ++found;
    }
  }
  say(stderr, "{}: {} rows, {} zones, {} findings", o.db, row_count, zones_of(owners).size(),
      found);
  return found == 0 ? kDone : kRefused;
}

// What a zone's master file holds of an owner (as a transfer does, RFC 5936 3.2): everything
// where the zone's own data lies; at a zone held below it, the NS and DS rows of the delegation;
// at a name server of that delegation at or below it, the addresses (glue).
enum class Role { None, Own, Cut, Glue };

Role role_of(const Owners& owners, const std::set<std::string>& zones, const std::string& zone,
             const std::string& owner) {
  if (!at_or_below(owner, zone)) return Role::None;
  auto c = closest(zones, owner);
  if (c == zone) return Role::Own;
  // Up to the zone right below this one that holds the owner: the delegation.
  std::string cut = *c;
  while (true) {
    auto up = closest(zones, std::string(parent_name(cut)));
    if (!up || *up == zone) break;
    cut = *up;
  }
  if (owner == cut) return Role::Cut;
  const auto at_cut = owners.find(cut);
  if (at_cut == owners.end()) return Role::None;
  const auto& ns_rows = at_cut->second.rows;
  const bool glue = std::any_of(ns_rows.begin(), ns_rows.end(), [&](const Row& r) {
    return r.record.record_type == "NS" && owner_key(r.record.value) == owner;
  });
  return glue ? Role::Glue : Role::None;
}

std::optional<std::string> owner_text(std::string_view domain) {
  auto wire = rdata::name(domain);
  if (!wire) return std::nullopt;
  return name_text(*wire);
}

int run_export(const Options& o) {
  auto rows = read_existing_table(o.db);
  if (!rows) return kUnusable;
  const Owners owners = by_owner(std::move(*rows));
  const std::set<std::string> zones = zones_of(owners);
  const std::string zone = owner_key(o.operands[0]);
  if (!zones.contains(zone)) {
    say(stderr, "orvik_dns_server: {} holds no zone {} (no NS rows at that name)", o.db,
        o.operands[0]);
    return kRefused;
  }
  const OwnerRows& apex = owners.at(zone);
  const auto soa_row = std::find_if(apex.rows.begin(), apex.rows.end(),
                                    [](const Row& r) { return r.record.record_type == "SOA"; });
  const auto apex_name = owner_text(apex.spelling);
  auto soa_text = soa_row == apex.rows.end() || !apex_name
                      ? Result<std::string>(fail(DnsError::config("no SOA row")))
                      : canonical_text("SOA", soa_row->record.value);
  if (!soa_text) {
    say(stderr, "orvik_dns_server: zone {} has no usable SOA row: {}", o.operands[0],
        soa_text.error().text());
    return kRefused;
  }
  struct Line {
    std::string folded;
    std::string type;
    std::string text;
    auto operator<=>(const Line&) const = default;
  };
  std::vector<Line> lines;
  std::size_t unservable = 0;
  std::size_t unserved = 0;
  for (const auto& [name, o_rows] : owners) {
    const Role role = role_of(owners, zones, zone, name);
    if (role == Role::None) continue;
    for (const Row& r : o_rows.rows) {
      const std::string& type = r.record.record_type;
      if (&r == &*soa_row) continue;
      // RFC 4034 5: a delegation's DS records are the parent's.
      if (role == Role::Cut && type != "NS" && type != "DS") continue;
      if (role == Role::Glue && type != "A" && type != "AAAA") continue;
      if (type == "RRSIG" || type == "NSEC") {
        ++unserved;
        continue;
      }
      const auto owner = owner_text(r.domain);
      auto text = canonical_text(type, r.record.value);
      // A second SOA is not the zone's; a master file holds one.
      if (!owner || !text || type == "SOA") {
        ++unservable;
        continue;
      }
      lines.push_back(
          {name, type, fmt::format("{}\t{}\tIN\t{}\t{}", *owner, r.record.ttl, type, *text)});
    }
  }
  std::sort(lines.begin(), lines.end());
  fmt::print("$ORIGIN {}\n", *apex_name);
  fmt::print("{}\t{}\tIN\tSOA\t{}\n", *apex_name, soa_row->record.ttl, *soa_text);
  for (const Line& l : lines) fmt::print("{}\n", l.text);
  if (unservable != 0) {
    say(stderr, "orvik_dns_server: left out {} rows that cannot be served (run check)", unservable);
  }
  if (unserved != 0) {
    say(stderr, "orvik_dns_server: left out {} RRSIG and NSEC rows (not served)", unserved);
  }
  return kDone;
}

// Runs one of the row statements with the row's texts (and TTL) bound.
Status run_row(Connection& conn, std::string_view sql, const std::string& domain,
               const std::string& type, const std::string& value,
               std::optional<std::int64_t> ttl = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_text(1, domain); !b) return b;
  if (auto b = st->bind_text(2, type); !b) return b;
  if (auto b = st->bind_text(3, value); !b) return b;
  if (ttl) {
    if (auto b = st->bind_integer(4, *ttl); !b) return b;
  }
  if (st->step() != db::Step::Done) return fail(conn.last_error());
  return {};
}

constexpr std::string_view kInsert =
    "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDelete =
    "DELETE FROM dns_records WHERE domain = ?1 AND record_type = ?2 AND value = ?3";
constexpr std::string_view kSetTtl =
    "UPDATE dns_records SET ttl = ?4 WHERE domain = ?1 AND record_type = ?2 AND value = ?3";

int run_import(const Options& o) {
  const std::string& path = o.operands[0];
  auto file = read_zone_file(path, o.zone);
  if (!file) {
    say(stderr, "{}", file.error().text());
    return kRefused;
  }
  if (o.replace && !file->soa) {
    say(stderr, "{}: no SOA record for {}.: --replace would leave the zone without one", path,
        file->zone);
    return kRefused;
  }
  const auto failed = [&](const DnsError& e) {
    say(stderr, "orvik_dns_server: cannot write the table of {}: {}", o.db, e.display());
    return kUnusable;
  };
  auto conn = Connection::open(o.db);
  if (!conn) return failed(conn.error());
  if (auto made = conn->exec(db::kCreateTable); !made) return failed(made.error());
  db::WriteTransaction tx(*conn);
  if (auto b = tx.begin(); !b) return failed(b.error());
  auto rows = read_table(*conn);
  if (!rows) return failed(rows.error());
  const Owners owners = by_owner(std::move(*rows));

  // RFC 1982: the new serial must be greater, or secondaries keep the old zone.
  if (file->soa) {
    const FileRecord& soa = file->records[*file->soa];
    const auto apex = owners.find(file->zone);
    const Row* stored = nullptr;
    if (apex != owners.end()) {
      for (const Row& r : apex->second.rows) {
        if (r.record.record_type == "SOA" && r.record.fault.empty()) {
          stored = &r;
          break;
        }
      }
    }
    if (stored != nullptr && !o.force) {
      const auto file_soa = rdata::soa(soa.value);
      const std::uint32_t now = xfr::soa_serial(stored->record.rdata);
      const std::uint32_t next = file_soa ? xfr::soa_serial(*file_soa) : 0;
      if (!xfr::serial_greater(next, now)) {
        say(stderr,
            "{}:{}: SOA serial {} is not greater than the stored serial {} (RFC 1982): raise "
            "it, or give --force",
            path, soa.line, next, now);
        return kRefused;
      }
    }
  }

  std::set<std::string> zones = zones_of(owners);
  for (const FileRecord& r : file->records) {
    if (r.record_type == "NS") zones.insert(r.folded);
  }
  // Table rows by what they hold: owner, type and the data the server reads.
  std::unordered_map<std::string, std::vector<const Row*>> stored;
  const auto key_of = [](std::string_view folded, std::string_view type, std::string_view value) {
    return fmt::format("{}\n{}\n{}", folded, type, data_key(type, value));
  };
  for (const auto& [name, o_rows] : owners) {
    for (const Row& r : o_rows.rows) {
      stored[key_of(name, r.record.record_type, r.record.value)].push_back(&r);
    }
  }
  std::set<const Row*> kept;
  std::set<std::string> seen;
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t unchanged = 0;
  std::size_t removed = 0;
  for (const FileRecord& r : file->records) {
    const std::string key = key_of(r.folded, r.record_type, r.value);
    // RFC 2181 5: a record given twice is one record.
    if (!seen.insert(key).second) continue;
    const auto it = stored.find(key);
    if (it == stored.end()) {
      if (auto ok = run_row(*conn, kInsert, r.domain, r.record_type, r.value, r.ttl); !ok) {
        return failed(ok.error());
      }
      ++added;
      continue;
    }
    // The row spelled as the file spells it, if there is one; otherwise the first.
    const auto same_text = std::find_if(it->second.begin(), it->second.end(), [&](const Row* s) {
      return s->domain == r.domain && s->record.value == r.value;
    });
    const Row* row = same_text != it->second.end() ? *same_text : it->second.front();
    kept.insert(row);
    if (same_text != it->second.end()) {
      if (row->record.ttl == r.ttl) {
        ++unchanged;
        continue;
      }
      if (auto ok = run_row(*conn, kSetTtl, row->domain, row->record.record_type, row->record.value,
                            r.ttl);
          !ok) {
        return failed(ok.error());
      }
    } else {
      if (auto ok =
              run_row(*conn, kDelete, row->domain, row->record.record_type, row->record.value);
          !ok) {
        return failed(ok.error());
      }
      if (auto ok = run_row(*conn, kInsert, r.domain, r.record_type, r.value, r.ttl); !ok) {
        return failed(ok.error());
      }
    }
    ++updated;
  }
  if (o.replace) {
    // The zone's own rows: at or below its name and not in a zone held below it (a deeper
    // name with NS rows in the table or in the file), whose rows are that zone's, but for the DS
    // rows at its apex.
    for (const auto& [name, o_rows] : owners) {
      const Role role = role_of(owners, zones, file->zone, name);
      if (role != Role::Own && role != Role::Cut) continue;
      for (const Row& r : o_rows.rows) {
        if (kept.contains(&r) || (role == Role::Cut && r.record.record_type != "DS")) continue;
        if (auto ok = run_row(*conn, kDelete, r.domain, r.record.record_type, r.record.value);
            !ok) {
          return failed(ok.error());
        }
        ++removed;
      }
    }
  }
  if (auto c = tx.commit(); !c) return failed(c.error());
  say(stdout, "Imported {} into zone {}. of {}: {} added, {} updated, {} removed, {} unchanged",
      path, file->zone, o.db, added, updated, removed, unchanged);
  if (file->skipped != 0) {
    say(stdout,
        "Skipped {} records the server does not serve from the table (RRSIG, NSEC, NSEC3, "
        "NSEC3PARAM, DNSKEY at the apex)",
        file->skipped);
  }
  return kDone;
}

}  // namespace

bool is_records_tool(std::string_view command) noexcept {
  return command == "check" || command == "import" || command == "export";
}

std::string_view records_tool_usage() noexcept {
  return kUsage;
}

int run_records_tool(std::span<char* const> args) {
  if (args.empty() || !is_records_tool(args[0])) return usage_error("no such subcommand");
  int status = kUnusable;
  const auto options = parse(args, status);
  if (!options) return status;
  if (options->command == "check") return run_check(*options);
  if (options->command == "import") return run_import(*options);
  return run_export(*options);
}

}  // namespace orvik::tools
