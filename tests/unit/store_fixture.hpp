// Fixtures of the zone store's tests: temporary folders and a second connection on a file, as an
// operator's SQLite tool would hold it. Fixtures are written with the SQLite C API directly, so
// that the code under test and the code that prepares its input share nothing but the table's
// statement (src/db/schema.sql).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql_text.hpp"
#include "db/zone_store.hpp"

namespace orvik {

// Readable failure messages.
inline void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.record_type << " '" << r.value << "' ttl " << r.ttl << "}";
}
inline void PrintTo(const ZoneInfo& z, std::ostream* os) {
  *os << "{'" << z.name << "' ns [";
  for (const auto& ns : z.nameservers) *os << "'" << ns << "' ";
  *os << "] soa " << (z.soa ? "'" + *z.soa + "'" : std::string("none")) << " ttl " << z.soa_ttl
      << "}";
}

namespace test {

namespace fs = std::filesystem;

// The table exactly as the server creates it, as SQLite keeps it in sqlite_master: SQLite drops
// "IF NOT EXISTS" from the stored text.
inline const std::string kStoredSchema =
    "CREATE TABLE " +
    std::string(db::kCreateTable.substr(std::string_view("CREATE TABLE IF NOT EXISTS ").size()));

// A table without types or constraints, as an operator might make it: every storage class can
// be stored in every column, and rows come back in insertion order.
inline constexpr std::string_view kLooseSchema =
    "CREATE TABLE dns_records (domain, record_type, value, ttl)";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvik-zone-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Another connection on the same file, as an operator's SQLite tool would hold it.
class TestDb {
 public:
  explicit TestDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void wait_for_locks(int ms) { sqlite3_busy_timeout(db_, ms); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
    }
    sqlite3_free(err);
  }

  // Every value bound as a parameter; ttl NULL when absent.
  void insert(std::string_view domain, std::string_view type, std::string_view value,
              std::optional<std::int64_t> ttl = 3600) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO dns_records VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, type.data(), static_cast<int>(type.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (ttl) {
      sqlite3_bind_int64(st, 4, *ttl);
    } else {
      sqlite3_bind_null(st, 4);
    }
    if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << "insert: " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

  // Each row as its columns joined by " | ", NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += " | ";
        const auto* text = sqlite3_column_text(st, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::vector<std::string> dump() {
    return rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM dns_records");
  }

 private:
  sqlite3* db_ = nullptr;
};

inline void write_file(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The eleven seed rows in their order, as TestDb::dump renders them.
inline std::vector<std::string> seed_rows(const std::string& d, const std::string& ip) {
  const auto row = [](const std::string& domain, const std::string& type,
                      const std::string& value) {
    return domain + " | " + type + " | " + value + " | integer | 3600";
  };
  return {
      row(d, "A", ip),
      row("www." + d, "A", ip),
      row("api." + d, "A", ip),
      row("mail." + d, "A", ip),
      row("ns1." + d, "A", ip),
      row("ns2." + d, "A", ip),
      row(d, "MX", "10 mail." + d),
      row(d, "TXT", "\"v=spf1 a mx ~all\""),
      row(d, "NS", "ns1." + d),
      row(d, "NS", "ns2." + d),
      row(d, "SOA", "ns1." + d + " hostmaster." + d + " 1 10800 3600 604800 86400"),
  };
}

class ZoneStoreTest : public ::testing::Test {
 protected:
  // A database file holding the server's table (or another) and nothing else yet.
  std::string make_db(std::string_view name = "zone.db", std::string_view schema = kStoredSchema) {
    const std::string path = dir_.file(name);
    TestDb(path).exec(std::string(schema));
    return path;
  }

  TempDir dir_;
};

}  // namespace test
}  // namespace orvik
