// The zone store on small fixture databases. Fixtures are written with the SQLite C API directly,
// so that the code under test and the code that prepares its input share nothing.
#include "db/zone_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// The table exactly as the server creates it, as SQLite keeps it in sqlite_master (SQLite drops
// "IF NOT EXISTS" from the stored text). Written out here again on purpose.
constexpr std::string_view kStoredSchema =
    "CREATE TABLE dns_records (\n"
    "    domain TEXT NOT NULL,\n"
    "    record_type TEXT NOT NULL CHECK(record_type IN ('A', 'AAAA', 'MX', 'TXT', 'NS', 'CNAME', "
    "'PTR', 'SOA', 'SRV', 'CAA', 'NAPTR', 'DS', 'DNSKEY', 'RRSIG', 'NSEC', 'TLSA', 'SSHFP')),\n"
    "    value TEXT NOT NULL,\n"
    "    ttl INTEGER DEFAULT 3600,\n"
    "    PRIMARY KEY (domain, record_type, value)\n"
    ") WITHOUT ROWID";

// A table without types or constraints, as an operator might make it: every storage class can
// be stored in every column, and rows come back in insertion order.
constexpr std::string_view kLooseSchema =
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

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void write_file(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::string soa(std::string_view primary, std::string_view domain) {
  return std::string(primary) + " hostmaster." + std::string(domain) + " 1 10800 3600 604800 86400";
}

// The eleven seed rows in their order, as TestDb::dump renders them.
std::vector<std::string> seed_rows(const std::string& d, const std::string& ip) {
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

// ---------------------------------------------------------------------------------------------
// Seeding

TEST_F(ZoneStoreTest, NewFileGetsTheTableAndElevenRows) {
  const std::string path = dir_.file("new.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  ASSERT_TRUE(fs::exists(path));

  TestDb db(path);
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{kStoredSchema.data()});
  auto expected = seed_rows("example.com", "192.0.2.1");
  std::sort(expected.begin(), expected.end());  // the table keeps its rows in key order
  EXPECT_EQ(db.rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM dns_records "
                    "ORDER BY domain, record_type, value"),
            expected);
  // The CHECK list is in force.
  db.exec("INSERT OR IGNORE INTO dns_records VALUES ('x', 'BOGUS', 'y', 1)");
  EXPECT_TRUE(db.rows("SELECT * FROM dns_records WHERE domain = 'x'").empty());
}

// A trigger in the fixture records the order and the exact texts of the inserts.
TEST_F(ZoneStoreTest, SeedRowsAreInsertedInOrderWithTheTextsAsConfigured) {
  struct Case {
    std::string_view why;
    std::string domain;
    std::string ip;
  };
  const Case cases[] = {
      {"plain domain", "example.com", "192.0.2.1"},
      {"trailing dot kept", "example.com.", "192.0.2.1"},
      {"empty domain gives the empty owner and bare prefixes", "", "192.0.2.1"},
      {"letter case kept", "Example.COM", "192.0.2.1"},
      {"placeholder ip stored unchanged", "example.com", "<your-public-ip4-here>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = make_db("order" + std::to_string(n++) + ".db");
    TestDb db(path);
    db.exec(
        "CREATE TABLE seed_log (n INTEGER PRIMARY KEY, domain, record_type, value, ttl);"
        "CREATE TRIGGER log_seed AFTER INSERT ON dns_records BEGIN "
        "INSERT INTO seed_log (domain, record_type, value, ttl) "
        "VALUES (new.domain, new.record_type, new.value, new.ttl); END;");
    ASSERT_TRUE(init_db(path, c.domain, c.ip).has_value());
    EXPECT_EQ(
        db.rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM seed_log ORDER BY n"),
        seed_rows(c.domain, c.ip));
    EXPECT_EQ(db.rows("SELECT length(value) FROM dns_records WHERE record_type = 'TXT'"),
              std::vector<std::string>{"18"});
  }
}

TEST_F(ZoneStoreTest, SecondStartChangesNothing) {
  const std::string path = dir_.file("again.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  TestDb db(path);
  // Edits an operator made in between survive; a row they removed is not put back.
  db.exec("DELETE FROM dns_records WHERE domain = 'www.example.com'");
  db.exec("UPDATE dns_records SET ttl = 60 WHERE domain = 'api.example.com'");
  const auto before = db.dump();
  ASSERT_EQ(before.size(), 10u);

  ASSERT_TRUE(init_db(path, "example.com", "198.51.100.7").has_value());
  EXPECT_EQ(db.dump(), before);
  EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"1"});
}

TEST_F(ZoneStoreTest, EmptiedTableIsSeededAgain) {
  const std::string path = dir_.file("emptied.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  TestDb db(path);
  db.exec("DELETE FROM dns_records");
  ASSERT_TRUE(init_db(path, "example.org", "198.51.100.7").has_value());
  auto expected = seed_rows("example.org", "198.51.100.7");
  std::sort(expected.begin(), expected.end());
  auto got = db.dump();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(ZoneStoreTest, TableWithOnlyOtherNamesIsNotSeeded) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("other.test", "A", "203.0.113.9", 60);
  const auto before = db.dump();
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  EXPECT_EQ(db.dump(), before);
}

TEST_F(ZoneStoreTest, EmptyDefaultIpSeedsNothing) {
  const std::string path = dir_.file("noip.db");
  ASSERT_TRUE(init_db(path, "example.com", "").has_value());
  TestDb db(path);
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{kStoredSchema.data()});
  EXPECT_TRUE(db.dump().empty());
}

TEST_F(ZoneStoreTest, ExistingTableKeepsItsDefinition) {
  const std::string path = make_db("loose.db", kLooseSchema);
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  TestDb db(path);
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{kLooseSchema.data()});
  // The loose table keeps insertion order, so the dump shows the seed order too.
  EXPECT_EQ(db.dump(), seed_rows("example.com", "192.0.2.1"));
}

TEST_F(ZoneStoreTest, UriFileNamesAreAccepted) {
  const std::string path = dir_.file("uri.db");
  ASSERT_TRUE(init_db("file:" + path + "?mode=rwc", "example.com", "192.0.2.1").has_value());
  EXPECT_EQ(TestDb(path).dump().size(), 11u);
}

TEST_F(ZoneStoreTest, FailuresAreDbErrors) {
  const std::string garbage = dir_.file("garbage.db");
  write_file(garbage, std::string(4096, 'x'));

  // A trigger that refuses the fourth seed row: OR IGNORE does not cover RAISE(ABORT).
  const std::string refusing = make_db("refusing.db");
  TestDb(refusing).exec(
      "CREATE TRIGGER no_mail BEFORE INSERT ON dns_records WHEN new.domain = 'mail.example.com' "
      "BEGIN SELECT RAISE(ABORT, 'no mail'); END;");

  struct Case {
    std::string_view why;
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"path in a missing directory", dir_.file("missing/zone.db"), SQLITE_CANTOPEN},
      {"file that is not a database", garbage, SQLITE_NOTADB},
      {"an insert that fails stops the seeding", refusing, SQLITE_CONSTRAINT_TRIGGER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto result = init_db(c.path, "example.com", "192.0.2.1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DnsError::Kind::Db);
    ASSERT_NE(result.error().db_failure(), nullptr);
    EXPECT_EQ(result.error().db_failure()->code, c.code);
    EXPECT_TRUE(result.error().display().starts_with("Database error: "));
  }
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
  // The three rows before the refused one stay.
  EXPECT_EQ(TestDb(refusing).rows("SELECT domain FROM dns_records ORDER BY domain"),
            (std::vector<std::string>{"api.example.com", "example.com", "www.example.com"}));
}

// ---------------------------------------------------------------------------------------------
// lookup_records

TEST_F(ZoneStoreTest, LookupReturnsOneNamesRowsInKeyOrder) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("example.com", "TXT", "\"hello\"");
  db.insert("example.com", "MX", "20 mx2.example.com");
  db.insert("example.com", "A", "192.0.2.9");
  db.insert("example.com", "AAAA", "2001:db8::1");
  db.insert("example.com", "A", "192.0.2.10");
  db.insert("example.com", "MX", "10 mx1.example.com");
  db.insert("www.example.com", "A", "192.0.2.2");
  db.insert("Example.com", "A", "192.0.2.3");
  db.insert("example.com.", "A", "192.0.2.4");

  const std::vector<Record> expected = {
      {"192.0.2.10", 3600, "A"},          {"192.0.2.9", 3600, "A"},
      {"2001:db8::1", 3600, "AAAA"},      {"10 mx1.example.com", 3600, "MX"},
      {"20 mx2.example.com", 3600, "MX"}, {"\"hello\"", 3600, "TXT"},
  };
  EXPECT_EQ(lookup_records(path, "example.com"), expected);
}

TEST_F(ZoneStoreTest, LookupMatchesNamesByteForByte) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("example.com", "A", "192.0.2.1");
  db.insert("a.example.com", "A", "192.0.2.2");
  db.insert("bücher.example", "A", "192.0.2.3");

  struct Case {
    std::string_view why;
    std::string name;
    std::size_t rows;
  };
  const Case cases[] = {
      {"exact name", "example.com", 1},
      {"other letter case", "EXAMPLE.com", 0},
      {"trailing dot", "example.com.", 0},
      {"a suffix is not the name", "com", 0},
      {"a sibling sharing a suffix", "xample.com", 0},
      {"wildcards are plain characters", "%example.com", 0},
      {"underscore is a plain character", "_.example.com", 0},
      {"a quote does not end the text", "example.com' OR '1'='1", 0},
      {"non-ASCII name", "bücher.example", 1},
      {"empty name", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(lookup_records(path, c.name).size(), c.rows);
  }
}

TEST_F(ZoneStoreTest, TtlReadRules) {
  // The declared table converts what its INTEGER affinity can; the loose table keeps the storage
  // class exactly as written.
  struct Case {
    std::string_view why;
    std::string_view schema;
    std::string ttl_sql;
    std::uint64_t ttl;
  };
  const Case cases[] = {
      {"NULL", kStoredSchema, "NULL", 0},
      {"negative", kStoredSchema, "-1", 0},
      {"most negative", kStoredSchema, "-9223372036854775808", 0},
      {"REAL with a fraction", kStoredSchema, "2.5", 0},
      {"text that is no number", kStoredSchema, "'soon'", 0},
      {"BLOB", kStoredSchema, "x'1c20'", 0},
      {"zero", kStoredSchema, "0", 0},
      {"7200 kept", kStoredSchema, "7200", 7200},
      {"largest integer kept", kStoredSchema, "9223372036854775807", 9223372036854775807u},
      {"numeric text becomes INTEGER by affinity", kStoredSchema, "'7200'", 7200},
      {"whole REAL becomes INTEGER by affinity", kStoredSchema, "7200.0", 7200},
      {"text stays text without affinity", kLooseSchema, "'7200'", 0},
      {"REAL stays REAL without affinity", kLooseSchema, "7200.0", 0},
      {"NULL without affinity", kLooseSchema, "NULL", 0},
      {"7200 without affinity", kLooseSchema, "7200", 7200},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = make_db("ttl" + std::to_string(n++) + ".db", c.schema);
    TestDb(path).exec("INSERT INTO dns_records VALUES ('t.test', 'A', '192.0.2.1', " + c.ttl_sql +
                      ")");
    EXPECT_EQ(lookup_records(path, "t.test"), (std::vector<Record>{{"192.0.2.1", c.ttl, "A"}}));
  }
  const std::string path = make_db("default.db");
  TestDb(path).exec("INSERT INTO dns_records (domain, record_type, value) VALUES ('d', 'A', 'v')");
  EXPECT_EQ(lookup_records(path, "d"), (std::vector<Record>{{"v", 3600, "A"}}));
}

TEST_F(ZoneStoreTest, NonTextValuesReadAsEmptyText) {
  struct Case {
    std::string_view why;
    std::string_view schema;
    std::string type_sql;
    std::string value_sql;
    Record expected;
  };
  const Case cases[] = {
      {"BLOB value", kStoredSchema, "'A'", "x'c0000201'", {"", 60, "A"}},
      {"text value that is not UTF-8",
       kStoredSchema,
       "'TXT'",
       "CAST(x'22ff22' AS TEXT)",
       {"", 60, "TXT"}},
      {"overlong UTF-8", kStoredSchema, "'TXT'", "CAST(x'c0af' AS TEXT)", {"", 60, "TXT"}},
      {"INTEGER value becomes text by affinity", kStoredSchema, "'TXT'", "42", {"42", 60, "TXT"}},
      {"valid UTF-8 kept", kStoredSchema, "'TXT'", "'\"grüße\"'", {"\"grüße\"", 60, "TXT"}},
      {"empty text", kStoredSchema, "'TXT'", "''", {"", 60, "TXT"}},
      {"INTEGER value without affinity", kLooseSchema, "'A'", "3221225985", {"", 60, "A"}},
      {"REAL value", kLooseSchema, "'A'", "1.5", {"", 60, "A"}},
      {"NULL value", kLooseSchema, "'A'", "NULL", {"", 60, "A"}},
      {"INTEGER type", kLooseSchema, "1", "'192.0.2.1'", {"192.0.2.1", 60, ""}},
      {"NULL type", kLooseSchema, "NULL", "'192.0.2.1'", {"192.0.2.1", 60, ""}},
      {"BLOB type", kLooseSchema, "x'41'", "'192.0.2.1'", {"192.0.2.1", 60, ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = make_db("value" + std::to_string(n++) + ".db", c.schema);
    TestDb(path).exec("INSERT INTO dns_records VALUES ('v.test', " + c.type_sql + ", " +
                      c.value_sql + ", 60)");
    EXPECT_EQ(lookup_records(path, "v.test"), std::vector<Record>{c.expected});
  }
}

TEST_F(ZoneStoreTest, LookupOnAnUnreadableStoreIsEmpty) {
  const std::string garbage = dir_.file("garbage.db");
  write_file(garbage, std::string(4096, 'x'));
  const std::string no_table = make_db("other.db", "CREATE TABLE other (x)");
  for (const auto& path : {dir_.file("missing/zone.db"), garbage, no_table, dir_.file("new.db")}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(lookup_records(path, "example.com").empty());
  }
}

// ---------------------------------------------------------------------------------------------
// get_authoritative_zones

class ZoneListTest : public ZoneStoreTest {
 protected:
  void SetUp() override {
    const std::string key = dir_.file("K.key");
    write_file(key, "fallback.test. IN DNSKEY 257 3 8 AwEAAQ==\n");
    env_.set("DNS_BIND", "127.0.0.1:5353");
    env_.set("DNSSEC_KEY_FILE", key);
    env_.set("DNS_DEFAULT_DOMAIN", "fallback.test");
    env_.set("DNS_NS_RECORDS", "ns-a.fallback.test., ns-b.fallback.test.");
  }

  static std::vector<ZoneInfo> sorted(std::vector<ZoneInfo> zones) {
    std::sort(zones.begin(), zones.end(),
              [](const ZoneInfo& a, const ZoneInfo& b) { return a.name < b.name; });
    return zones;
  }

  const ZoneInfo fallback_{"fallback.test",
                           {"ns-a.fallback.test.", "ns-b.fallback.test."},
                           soa("ns-a.fallback.test.", "fallback.test")};
  EnvGuard env_;
};

TEST_F(ZoneListTest, ZonesAreNamesOwningNsRows) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("a.test", "NS", "ns2.a.test.");
  db.insert("a.test", "NS", "ns1.a.test.");
  db.insert("a.test", "SOA", "x.a.test. second 1 2 3 4 5");
  db.insert("a.test", "SOA", "m.a.test. first 1 2 3 4 5");
  db.insert("a.test", "A", "192.0.2.1");
  db.insert("b.test", "NS", "ns.elsewhere.");
  db.insert("c.test", "SOA", "ns.c.test. host.c.test. 1 2 3 4 5");
  db.insert("d.test", "A", "192.0.2.4");
  db.insert("e.test.", "NS", "ns.e.test.");

  const std::vector<ZoneInfo> expected = {
      {"a.test", {"ns1.a.test.", "ns2.a.test."}, "m.a.test. first 1 2 3 4 5"},
      {"b.test", {"ns.elsewhere."}, std::nullopt},
      {"e.test.", {"ns.e.test."}, std::nullopt},
  };
  EXPECT_EQ(sorted(get_authoritative_zones(path)), expected);
}

TEST_F(ZoneListTest, UnreadableRowsAreLeftOut) {
  const std::string path = make_db("loose.db", kLooseSchema);
  TestDb db(path);
  db.exec(
      "INSERT INTO dns_records VALUES "
      "(x'782e74657374', 'NS', 'ns.x.test.', 1),"         // BLOB owner: no zone
      "(CAST(x'ff2e74657374' AS TEXT), 'NS', 'ns.', 1),"  // owner not UTF-8: no zone
      "('z.test', 'NS', x'6e73', 1),"                     // BLOB name server: skipped
      "('z.test', 'NS', 'ns1.z.test.', 1),"
      "('z.test', 'NS', NULL, 1),"
      "('z.test', 'SOA', x'00', 1),"  // unreadable SOA: absent
      "('y.test', 'NS', 'ns.y.test.', 1),"
      "('y.test', 'SOA', 7, 1)");
  const std::vector<ZoneInfo> expected = {
      {"y.test", {"ns.y.test."}, std::nullopt},
      {"z.test", {"ns1.z.test."}, std::nullopt},
  };
  EXPECT_EQ(sorted(get_authoritative_zones(path)), expected);
}

TEST_F(ZoneListTest, FallbackZoneWhenTheStoreHoldsNone) {
  const std::string no_ns = make_db("nons.db");
  {
    TestDb db(no_ns);
    db.insert("fallback.test", "A", "192.0.2.1");
    db.insert("fallback.test", "SOA", "ns.fallback.test. h.fallback.test. 1 2 3 4 5");
  }
  const std::string garbage = dir_.file("garbage.db");
  write_file(garbage, std::string(4096, 'x'));

  struct Case {
    std::string_view why;
    std::string path;
  };
  const Case cases[] = {
      {"no NS rows", no_ns},
      {"empty table", make_db("empty.db")},
      {"no table", make_db("other.db", "CREATE TABLE other (x)")},
      {"no file", dir_.file("absent.db")},
      {"file cannot be opened", dir_.file("missing/zone.db")},
      {"not a database", garbage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(get_authoritative_zones(c.path), std::vector<ZoneInfo>{fallback_});
  }
}

TEST_F(ZoneListTest, FallbackZoneReadsTheEnvironmentAfresh) {
  const std::string path = make_db();
  struct Case {
    std::string_view why;
    std::string domain;
    std::string ns;
    std::vector<ZoneInfo> expected;
  };
  const Case cases[] = {
      {"first configured name server is the primary",
       "other.test",
       "ns9.other.test.",
       {{"other.test", {"ns9.other.test."}, soa("ns9.other.test.", "other.test")}}},
      {"no name server configured: the fixed fallback name server",
       "other.test",
       "",
       {{"other.test", {""}, soa(kFallbackNameServer, "other.test")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    env_.set("DNS_DEFAULT_DOMAIN", c.domain);
    env_.set("DNS_NS_RECORDS", c.ns);
    EXPECT_EQ(get_authoritative_zones(path), c.expected);
  }
  EXPECT_EQ(std::string_view(kFallbackNameServer).back(), '.');
  // from_env fails on an unusable DNS_BIND: then there is no zone at all.
  env_.set("DNS_BIND", "not an address");
  EXPECT_TRUE(get_authoritative_zones(path).empty());
}

// ---------------------------------------------------------------------------------------------
// find_closest_parent_zone

TEST(FindClosestParentZone, DeepestEnclosingZoneWins) {
  const ZoneInfo com{"com", {"ns.com."}, std::nullopt};
  const ZoneInfo example{"example.com", {"ns.example.com."}, "soa example"};
  const ZoneInfo sub{"b.example.com", {"ns.b.example.com."}, "soa sub"};
  const ZoneInfo dotted{"example.org.", {"ns.example.org."}, std::nullopt};
  const ZoneInfo root{"", {"a.root."}, std::nullopt};
  const ZoneInfo example_again{"example.com", {"second"}, std::nullopt};

  struct Case {
    std::string_view why;
    std::string name;
    std::vector<ZoneInfo> zones;
    std::optional<ZoneInfo> expected;
  };
  const std::vector<Case> cases = {
      {"deeper of two enclosing zones", "a.b.example.com", {com, example, sub}, sub},
      {"list order does not beat depth", "a.b.example.com", {sub, com, example}, sub},
      {"only the shallower zone held", "a.b.example.com", {com, example}, example},
      {"name equal to an apex", "example.com", {com, example, sub}, example},
      {"first of two equal names in list order",
       "www.example.com",
       {example, example_again},
       example},
      {"suffix without a dot before it", "xexample.com", {example}, std::nullopt},
      {"other letter case", "a.Example.com", {example}, std::nullopt},
      {"zone name in other letter case",
       "a.example.com",
       {ZoneInfo{"Example.com", {}, std::nullopt}},
       std::nullopt},
      {"name with a trailing dot", "a.example.com.", {example}, std::nullopt},
      {"zone with a trailing dot, name without", "a.example.org", {dotted}, std::nullopt},
      {"both with a trailing dot", "a.example.org.", {dotted}, dotted},
      {"root zone and a name without a trailing dot", "example.com", {root}, std::nullopt},
      {"root zone and a name with a trailing dot", "example.com.", {root}, root},
      {"empty name finds the root zone", "", {root}, root},
      {"empty pieces count", "a..example.com", {example}, example},
      {"empty zone list", "example.com", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(find_closest_parent_zone(c.name, c.zones), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// has_descendants

TEST_F(ZoneStoreTest, HasDescendantsAnswersWhetherANameLiesBelow) {
  const std::string path = make_db();
  {
    TestDb db(path);
    for (const char* name : {"example.com", "xexample.com", "a.b.deep.test", "www.Case.test",
                             "www.dot.test.", "a.b_c.test", "a.bxc.example", "a.50%.test",
                             "www.bücher.test", "o'brien.quote.test", "a.x.glob.test"}) {
      db.insert(name, "A", "192.0.2.1");
    }
    db.insert(std::string("x.a\0b", 5), "A", "192.0.2.1");
    db.exec("INSERT INTO dns_records VALUES (x'782e626c6f622e74657374', 'A', '192.0.2.1', 1)");
  }

  struct Case {
    std::string_view why;
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {"name with rows and nothing below", "example.com", false},
      {"sibling sharing a suffix is not below", "xample.com", false},
      {"names below a top label", "com", true},
      {"name with only descendants (empty non-terminal)", "b.deep.test", true},
      {"two levels up", "deep.test", true},
      {"deepest owner has nothing below", "a.b.deep.test", false},
      {"label boundary", "eep.test", false},
      {"letter case counts", "case.test", false},
      {"same letter case", "Case.test", true},
      {"stored trailing dot, name without", "dot.test", false},
      {"both with a trailing dot", "dot.test.", true},
      {"underscore matches itself", "b_c.test", true},
      {"underscore is no single-character wildcard", "b_c.example", false},
      {"the name that underscore would stand for", "bxc.example", true},
      {"percent matches itself", "50%.test", true},
      {"percent is no wildcard", "%.test", false},
      {"lone percent", "%", false},
      {"lone underscore", "_", false},
      {"percent and underscore together", "%_%", false},
      {"GLOB star", "*", false},
      {"GLOB star in a name", "*.test", false},
      {"GLOB question mark", "?.glob.test", false},
      {"GLOB class", "[a-z].glob.test", false},
      {"the names the GLOB patterns would match", "x.glob.test", true},
      {"quote in the name", "brien.quote.test", false},
      {"quote in the name matches itself", "quote.test", true},
      {"non-ASCII name", "bücher.test", true},
      {"non-ASCII label boundary", "ücher.test", false},
      {"BLOB owner is no stored name", "blob.test", false},
      {"a NUL byte is compared like any other", std::string("a\0b", 3), true},
      {"the bytes after a NUL byte count", std::string("a\0c", 3), false},
      {"nothing there", "nowhere.example", false},
      {"the root: any row", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(has_descendants(path, c.name), c.expected);
  }
}

TEST_F(ZoneStoreTest, HasDescendantsOnEmptyOrUnreadableStoresIsFalse) {
  const std::string garbage = dir_.file("garbage.db");
  write_file(garbage, std::string(4096, 'x'));
  for (const auto& path : {make_db("empty.db"), make_db("other.db", "CREATE TABLE other (x)"),
                           dir_.file("missing/zone.db"), garbage}) {
    for (const std::string name : {"", "test"}) {
      SCOPED_TRACE(path + " / '" + name + "'");
      EXPECT_FALSE(has_descendants(path, name));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Live edits: every read opens the file afresh.

TEST_F(ZoneListTest, EditsByAnotherConnectionAreSeenByTheNextRead) {
  const std::string path = make_db();
  TestDb op(path);  // stays open for the whole test, as an operator's tool would
  op.insert("example.com", "A", "192.0.2.1");
  EXPECT_EQ(lookup_records(path, "example.com").size(), 1u);
  EXPECT_EQ(get_authoritative_zones(path), std::vector<ZoneInfo>{fallback_});
  EXPECT_FALSE(has_descendants(path, "com.example"));

  op.insert("example.com", "NS", "ns1.example.com.");
  op.insert("a.com.example", "A", "192.0.2.2");
  EXPECT_EQ(lookup_records(path, "example.com").size(), 2u);
  EXPECT_EQ(get_authoritative_zones(path),
            (std::vector<ZoneInfo>{{"example.com", {"ns1.example.com."}, std::nullopt}}));
  EXPECT_TRUE(has_descendants(path, "com.example"));

  op.exec("DELETE FROM dns_records WHERE record_type = 'NS' OR domain = 'a.com.example'");
  EXPECT_EQ(lookup_records(path, "example.com"), (std::vector<Record>{{"192.0.2.1", 3600, "A"}}));
  EXPECT_EQ(get_authoritative_zones(path), std::vector<ZoneInfo>{fallback_});
  EXPECT_FALSE(has_descendants(path, "com.example"));
}

TEST_F(ZoneStoreTest, ReadWaitsForAWriterWithinTheBusyTimeout) {
  const std::string path = make_db();
  TestDb op(path);
  op.exec("BEGIN EXCLUSIVE");
  op.insert("example.com", "A", "192.0.2.1");
  std::thread writer([&op] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    op.exec("COMMIT");
  });
  // The read meets the exclusive lock, waits, and sees the committed row.
  const auto records = lookup_records(path, "example.com");
  writer.join();
  EXPECT_EQ(records, (std::vector<Record>{{"192.0.2.1", 3600, "A"}}));
}

TEST_F(ZoneListTest, FileRemovedWhileRunningIsRecreatedEmpty) {
  const std::string path = dir_.file("removed.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  ASSERT_EQ(lookup_records(path, "example.com").size(), 6u);
  fs::remove(path);

  EXPECT_TRUE(lookup_records(path, "example.com").empty());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(get_authoritative_zones(path), std::vector<ZoneInfo>{fallback_});
  EXPECT_FALSE(has_descendants(path, ""));
  EXPECT_TRUE(TestDb(path).rows("SELECT name FROM sqlite_master").empty());
}

}  // namespace
}  // namespace orvik
