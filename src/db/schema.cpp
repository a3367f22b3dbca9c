#include "db/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sql_text.hpp"
#include "db/sqlite.hpp"

namespace orvik {

namespace {

using db::Connection;
using db::Step;

constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM dns_records";
constexpr std::string_view kInsertSeed =
    "INSERT OR IGNORE INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, 3600)";
constexpr std::string_view kTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dns_records'";

// The journal's triggers and index by name, left on another table: SQLite moves them with a table
// renamed from dns_records, and their names keep the new table's own from being made.
constexpr std::string_view kMisplacedJournal =
    "SELECT type, name FROM sqlite_master WHERE type IN ('index', 'trigger') AND name IN "
    "('dns_records_by_folded_name', 'dns_records_changes_insert', 'dns_records_changes_delete', "
    "'dns_records_changes_update') AND lower(tbl_name) <> 'dns_records'";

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

// What is wrong with the path itself, or nothing when nothing can be seen.
std::string path_problem(const std::string& path, int code) {
  // URIs and SQLite's special names are SQLite's to explain.
  if (path.empty() || path.starts_with("file:") || path == ":memory:") return {};
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return fmt::format("directory {} does not exist", dir);
    return fmt::format("directory {}: {}", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a directory", dir);
  const bool dir_writable = ::access(dir.c_str(), W_OK | X_OK) == 0;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !dir_writable) {
      return fmt::format("directory {} is not writable by this user, so {} cannot be created", dir,
                         path);
    }
    if (errno != ENOENT) return fmt::format("{}: {}", path, std::strerror(errno));
    return {};
  }
  if (S_ISDIR(st.st_mode)) return fmt::format("{} is a directory", path);
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    return fmt::format("{} cannot be read and written by this user: {}", path,
                       std::strerror(errno));
  }
  // SQLite writes its rollback journal beside the file.
  const int primary = code & 0xFF;
  if (!dir_writable && (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY)) {
    return fmt::format(
        "directory {} is not writable by this user, and SQLite keeps its journal "
        "there",
        dir);
  }
  return {};
}

Status drop_misplaced_journal(Connection& conn) {
  std::vector<std::string> drops;
  {
    // Finalized before the drops, which a running statement would block.
    auto misplaced = conn.prepare(kMisplacedJournal);
    if (!misplaced) return fail(std::move(misplaced.error()));
    while (true) {
      const Step found = misplaced->step();
      if (found == Step::Done) break;
      if (found == Step::Error) return fail(conn.last_error());
      const auto type = misplaced->column_text(0).value_or("");
      // The names come from the fixed list of the query: nothing to quote.
      drops.push_back(fmt::format("DROP {} IF EXISTS {}", type == "index" ? "INDEX" : "TRIGGER",
                                  misplaced->column_text(1).value_or("")));
    }
  }
  for (const auto& drop : drops) {
    if (auto dropped = conn.exec(drop); !dropped) return dropped;
  }
  return {};
}

}  // namespace

std::string describe_db_failure(const std::string& db_path, const DnsError& error) {
  const SqliteFailure* f = error.db_failure();
  if (f == nullptr) return error.display();
  std::string out = fmt::format("{} (SQLite code {})", f->message, f->code);
  if (auto problem = path_problem(db_path, f->code); !problem.empty()) {
    out += ": ";
    out += problem;
  }
  return out;
}

Status init_db(const std::string& db_path, const std::string& default_domain,
               const std::string& default_ip) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  if (auto created = conn->exec(db::kCreateTable); !created) return created;

  auto count = conn->prepare(kCountRows);
  if (!count) return fail(std::move(count.error()));
  if (count->step() != Step::Row) return fail(conn->last_error());
  // A single stored row is enough to skip the seed, so an operator's table is left as it is.
  // Without a default address an empty table stays empty, and that counts as success.
  if (count->column_integer(0).value_or(0) != 0 || default_ip.empty()) return {};

  const std::string& d = default_domain;
  const std::string mail = "mail." + d;
  const std::string ns1 = "ns1." + d;
  const std::string ns2 = "ns2." + d;
  // The hosts that the MX, NS and SOA values name get their own A rows here, so the seeded zone
  // can resolve them itself.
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

Status create_journal(Connection& conn) {
  auto exists = conn.prepare(kTableExists);
  if (!exists) return fail(std::move(exists.error()));
  const Step step = exists->step();
  if (step == Step::Error) return fail(conn.last_error());
  if (step == Step::Done) return {};
  exists->reset();
  if (auto dropped = drop_misplaced_journal(conn); !dropped) return dropped;
  char* message = nullptr;
  const int rc = sqlite3_exec(conn.get(), db::kCreateJournal.data(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(conn.last_error());
  return {};
}

Status install_journal(Connection& conn) {
  // IMMEDIATE: the check and the creation see one state, whoever else installs at the same time.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun;
  if (auto created = create_journal(conn); !created) {
    (void)conn.exec("ROLLBACK");
    // The error was taken before the ROLLBACK, so the caller sees why the creation failed.
    return created;
  }
  auto committed = conn.exec("COMMIT");
  // A COMMIT that met a reader's lock leaves the transaction open.
  if (!committed) (void)conn.exec("ROLLBACK");
  return committed;
}

bool journal_waits_for_first_read(const std::string& db_path) {
  struct stat st {};
  // A file that cannot be examined, such as one not there yet, gives false; one of exactly
  // 4,194,304 bytes gives true.
  return ::stat(db_path.c_str(), &st) == 0 && st.st_size >= kSlowJournalBytes;
}

Status install_journal(const std::string& db_path) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  return install_journal(*conn);
}

}  // namespace orvik
