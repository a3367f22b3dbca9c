// The zone store on small fixture databases. Fixtures are written with the SQLite C API directly,
// so that the code under test and the code that prepares its input share nothing.
#include "db/zone_store.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Readable failure messages.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.record_type << " '" << r.value << "' ttl " << r.ttl << "}";
}
// GoogleTest finds PrintTo by argument-dependent lookup, which does not search an unnamed
// namespace. That is why both overloads sit in orvik itself, between two unnamed blocks; moved
// into one, they would no longer be picked up. An absent SOA prints as "none", still followed by
// the ttl field.
void PrintTo(const ZoneInfo& z, std::ostream* os) {
  *os << "{'" << z.name << "' ns [";
  for (const auto& ns : z.nameservers) *os << "'" << ns << "' ";
  *os << "] soa " << (z.soa ? "'" + *z.soa + "'" : std::string("none")) << " ttl " << z.soa_ttl
      << "}";
}

namespace {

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

// Owns one directory from construction to destruction, so fixtures can create, rename and delete
// files by fixed names without meeting those of another test run.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and path_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "orvik-zone-XXXXXX").string();
    // A constructor cannot use the ASSERT macros, because they return from the enclosing function.
    // ADD_FAILURE marks the test as failed and lets construction finish.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing. An
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would name the same directory, and the first of the two to be destroyed would delete
  // the files from under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // This only joins paths and creates nothing. The name may contain a directory, as in
  // "missing/zone.db", which is how the tests get a path whose parent does not exist.
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Another connection on the same file, as an operator's SQLite tool would hold it.
class TestDb {
 public:
  // Creates the file if it is absent. On failure SQLite normally still hands back a handle that
  // carries the error text, so db_ can be used for sqlite3_errmsg here and is closed by the
  // destructor as usual.
  explicit TestDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so insert
  // and rows finalize theirs before they return. A temporary such as TestDb(path).exec(...)
  // therefore closes, and gives up its locks, at the end of that full expression.
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // Without this a statement that meets a lock fails at once with SQLITE_BUSY, and exec or insert
  // turns that into a test failure. Tests whose readers may hold a lock while this connection
  // commits call it first.
  void wait_for_locks(int ms) { sqlite3_busy_timeout(db_, ms); }

  // sqlite3_exec runs the semicolon-separated statements in turn and stops at the first error.
  // Outside an explicit BEGIN each statement commits by itself, so a change is visible to other
  // connections as soon as exec returns.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
    }
    // The message was allocated by SQLite and must go back to its allocator. After a success err
    // is still null, and sqlite3_free accepts null, so no branch is needed.
    sqlite3_free(err);
  }

  // Every value bound as a parameter; ttl NULL when absent.
  void insert(std::string_view domain, std::string_view type, std::string_view value,
              std::optional<std::int64_t> ttl = 3600) {
    // Starting from null matters: if the prepare fails, the statement stays null, sqlite3_step
    // answers with a misuse code instead of SQLITE_DONE, and the failure is reported there. One
    // check thus covers the prepare and the step.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO dns_records VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    // The length is passed because a string_view need not end in a zero byte. SQLITE_TRANSIENT
    // makes SQLite take its own copy, so the caller's buffer does not have to outlive the bind.
    sqlite3_bind_text(st, 1, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, type.data(), static_cast<int>(type.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (ttl) {
      sqlite3_bind_int64(st, 4, *ttl);
    } else {
      sqlite3_bind_null(st, 4);
    }
    // This is a plain INSERT, so a duplicate key or a type outside the CHECK list in the declared
    // table counts as a mistake in the fixture and fails the test.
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
        // sqlite3_column_text converts numbers to text, and returns null for SQL NULL. The pointer
        // is only good until the next step or finalize, so the bytes are appended to row
        // immediately.
        const auto* text = sqlite3_column_text(st, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  // typeof(ttl) is selected next to ttl because the integer 3600 and the text '3600' would
  // otherwise render alike. There is no ORDER BY: the rows come in the table's own scan order,
  // which is key order for the declared table and insertion order for the loose one.
  std::vector<std::string> dump() {
    return rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM dns_records");
  }

 private:
  sqlite3* db_ = nullptr;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the
// bytes are in the file before the caller opens or renames it. An existing file is truncated.
void write_file(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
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

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with its own empty
// directory and file names may repeat between tests.
class ZoneStoreTest : public ::testing::Test {
 protected:
  // A database file holding the server's table (or another) and nothing else yet.
  std::string make_db(std::string_view name = "zone.db", std::string_view schema = kStoredSchema) {
    const std::string path = dir_.file(name);
    // The temporary connection is closed before the path is returned, so the code under test meets
    // a finished file on which the fixture holds no lock.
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
  // The sort works on the joined texts, while the query below orders by columns. Both agree here
  // because the separator starts with a space, which sorts before the letters, digits and dots of
  // these names, so a shorter name comes before a longer one that extends it.
  auto expected = seed_rows("example.com", "192.0.2.1");
  std::sort(expected.begin(), expected.end());  // the table keeps its rows in key order
  EXPECT_EQ(db.rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM dns_records "
                    "ORDER BY domain, record_type, value"),
            expected);
  // The CHECK list is in force.
  db.exec("INSERT OR IGNORE INTO dns_records VALUES ('x', 'BOGUS', 'y', 1)");
  // OR IGNORE drops a row that breaks a CHECK without raising an error, so exec reports nothing.
  // The proof that the constraint works is that no row for 'x' is found.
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
    // Seeding happens only into an empty table, so each case needs a database file of its own; a
    // shared one would be seeded by the first case alone.
    const std::string path = make_db("order" + std::to_string(n++) + ".db");
    TestDb db(path);
    // The declared table returns its rows in key order, which hides the order of the inserts. The
    // trigger copies each row to seed_log, whose integer primary key n counts upwards, so ORDER BY
    // n gives back the real sequence.
    db.exec(
        "CREATE TABLE seed_log (n INTEGER PRIMARY KEY, domain, record_type, value, ttl);"
        "CREATE TRIGGER log_seed AFTER INSERT ON dns_records BEGIN "
        "INSERT INTO seed_log (domain, record_type, value, ttl) "
        "VALUES (new.domain, new.record_type, new.value, new.ttl); END;");
    ASSERT_TRUE(init_db(path, c.domain, c.ip).has_value());
    EXPECT_EQ(
        db.rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM seed_log ORDER BY n"),
        seed_rows(c.domain, c.ip));
    // The 18 characters are the 16 of v=spf1 a mx ~all plus the two double quotes, which are part
    // of the stored value.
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
  // Eleven seeded rows less the deleted www row. The check makes sure the edits took effect, since
  // otherwise the later comparison would prove less.
  ASSERT_EQ(before.size(), 10u);

  ASSERT_TRUE(init_db(path, "example.com", "198.51.100.7").has_value());
  EXPECT_EQ(db.dump(), before);
  // The primary key of a WITHOUT ROWID table has no index entry of its own in sqlite_master, so
  // the table alone accounts for the single row.
  EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"1"});
}

// What decides about seeding is whether the table has rows, not whether the file or the table is
// new. The second call uses another domain and address to show that the new rows come from its own
// arguments.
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

// A single row for an unrelated name is enough to prevent seeding: the configured domain is not
// looked for, and the table is left as it was.
TEST_F(ZoneStoreTest, TableWithOnlyOtherNamesIsNotSeeded) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("other.test", "A", "203.0.113.9", 60);
  const auto before = db.dump();
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  EXPECT_EQ(db.dump(), before);
}

// An empty address suppresses the rows but not the schema, so the table is still created and is
// ready for records added by hand.
TEST_F(ZoneStoreTest, EmptyDefaultIpSeedsNothing) {
  const std::string path = dir_.file("noip.db");
  ASSERT_TRUE(init_db(path, "example.com", "").has_value());
  TestDb db(path);
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{kStoredSchema.data()});
  EXPECT_TRUE(db.dump().empty());
}

// Creating the table must not replace or alter one that is already there. The eleven rows are
// still written to it, because it exists but is empty.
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
  // The query part mode=rwc allows SQLite to create the file. Reading it back through the plain
  // path proves that the URI was interpreted; otherwise the rows would be in a file whose name
  // starts with "file:".
  ASSERT_TRUE(init_db("file:" + path + "?mode=rwc", "example.com", "192.0.2.1").has_value());
  EXPECT_EQ(TestDb(path).dump().size(), 11u);
}

TEST_F(ZoneStoreTest, FailuresAreDbErrors) {
  const std::string garbage = dir_.file("garbage.db");
  // A block of 4096 'x' bytes lacks the SQLite header. SQLite looks at the header when it first
  // reads the file, not when it opens it, so this case fails later than the missing directory
  // does.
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
    // This has to be a fatal assertion, because the next line dereferences the pointer.
    ASSERT_NE(result.error().db_failure(), nullptr);
    // The code is compared exactly, and SQLITE_CONSTRAINT_TRIGGER is an extended result code. The
    // error must therefore carry the extended code and not just the general SQLITE_CONSTRAINT.
    EXPECT_EQ(result.error().db_failure()->code, c.code);
    EXPECT_TRUE(result.error().display().starts_with("Database error: "));
  }
  // Creating a missing database file does not extend to creating its parent directory.
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
  // The three rows before the refused one stay.
  EXPECT_EQ(TestDb(refusing).rows("SELECT domain FROM dns_records ORDER BY domain"),
            (std::vector<std::string>{"api.example.com", "example.com", "www.example.com"}));
}

// ---------------------------------------------------------------------------------------------
// fold_name and the snapshot itself

TEST(FoldName, OnlyAsciiLettersAreLowered) {
  struct Case {
    std::string name;
    std::string folded;
  };
  // The fold works on bytes and only A to Z change. The characters @ and [ enclose the capitals in
  // ASCII, and ` and { enclose the small letters, so a range that is off by one would show. The
  // case with a zero byte gives its length of 3 explicitly, because a plain literal would end
  // after the first letter.
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"already.lower", "already.lower"},
      {"@[`{", "@[`{"},                // the bytes on either side of A-Z and a-z
      {"BÜCHER.Test", "bÜcher.test"},  // non-ASCII letters keep their case
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_name(c.name), c.folded) << c.name;
}

// The arguments follow the table's column order, domain, type, value and ttl, while Record is
// initialized as value, ttl, type. Value and type are both strings, so swapping them would still
// compile.
ZoneSnapshot::Row row(std::string domain, std::string type, std::string value,
                      std::uint64_t ttl = 3600) {
  return {std::move(domain), Record{std::move(value), ttl, std::move(type)}};
}

// The root name exists only as the ancestor of some owner. With no rows there is none, so even the
// empty name is unknown.
TEST(ZoneSnapshot, EmptyTableHoldsNothingNotEvenTheRoot) {
  const auto snapshot = ZoneSnapshot::from_rows({});
  EXPECT_EQ(snapshot->records(""), nullptr);
  EXPECT_FALSE(snapshot->exists(""));
  EXPECT_EQ(snapshot->closest_zone("example.com"), nullptr);
  EXPECT_TRUE(snapshot->zones().empty());
}

TEST(ZoneSnapshot, RecordsMergeOwnerSpellingsInRowOrder) {
  // Store order: upper-case letters sort before lower-case ones.
  const auto snapshot = ZoneSnapshot::from_rows({
      row("EXAMPLE.com", "TXT", "\"b\""),
      row("Example.com", "A", "192.0.2.3", 60),
      row("eXample.com", "MX", "10 mx.example.com"),
      row("example.com", "A", "192.0.2.1"),
      row("example.com", "AAAA", "2001:db8::1"),
      row("www.example.com", "A", "192.0.2.2"),
  });
  const std::vector<Record> expected = {
      {"\"b\"", 3600, "TXT"},   {"192.0.2.3", 60, "A"},        {"10 mx.example.com", 3600, "MX"},
      {"192.0.2.1", 3600, "A"}, {"2001:db8::1", 3600, "AAAA"},
  };
  ASSERT_NE(snapshot->records("example.com"), nullptr);
  // Rows from four spellings of one owner end up in a single list, in the order in which they were
  // passed in, each with its own ttl. The www row belongs to another name and stays out.
  EXPECT_EQ(*snapshot->records("example.com"), expected);
  // Lookups take folded names: a spelling with capitals is no key.
  EXPECT_EQ(snapshot->records("Example.com"), nullptr);
  // "com" exists as an ancestor of the owners but has no rows of its own. For records that is a
  // null pointer, not an empty list.
  EXPECT_EQ(snapshot->records("com"), nullptr);
  ASSERT_NE(snapshot->records("www.example.com"), nullptr);
  EXPECT_EQ(snapshot->records("www.example.com")->size(), 1u);
}

TEST(ZoneSnapshot, ExistsForOwnersTheirAncestorsAndTheRoot) {
  const auto snapshot = ZoneSnapshot::from_rows({
      row("a.b.Deep.test", "A", "192.0.2.1"),
      row("example.com", "A", "192.0.2.1"),
      row("www.dot.test.", "A", "192.0.2.1"),
      row("x..gap.test", "A", "192.0.2.1"),
  });
  struct Case {
    std::string_view why;
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {"an owner", "example.com", true},
      {"an owner stored with capitals", "a.b.deep.test", true},
      {"empty non-terminal", "b.deep.test", true},
      {"two levels up", "deep.test", true},
      {"top label", "test", true},
      {"the root", "", true},
      {"below an owner", "x.example.com", false},
      {"suffix without a dot boundary", "eep.test", false},
      {"sibling", "c.deep.test", false},
      {"outside every owner", "nowhere.example", false},
      {"stored trailing dot: ancestors keep it", "dot.test.", true},
      {"stored trailing dot: the text after the last dot is the root", "", true},
      {"stored trailing dot, name without", "dot.test", false},
      {"an empty piece is a name of its own", ".gap.test", true},
      {"folded input only", "Deep.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(snapshot->exists(c.name), c.expected);
  }
}

TEST(ZoneSnapshot, ZonesAreOwnersOfNsRows) {
  const auto snapshot = ZoneSnapshot::from_rows({
      // The SOA row of another spelling comes before any NS row and is still the zone's.
      row("EXAMPLE.test", "SOA", "m.example.test. h.example.test. 1 2 3 4 5", 120),
      row("Example.test", "NS", "ns2.example.test."),
      row("a.test", "SOA", "only an SOA: no zone"),
      row("b.test", "ns", "lower-case type: no zone"),
      row("example.test", "NS", "ns1.example.test."),
      row("example.test", "SOA", "second SOA row, not used"),
      row("sub.example.test", "NS", "ns.sub.example.test."),
      row("sub.example.test", "NS", "ns2.sub.example.test."),
  });
  // The rows of one folded name form one zone. Its name is spelled as in its first NS row,
  // "Example.test", although an SOA row spelled "EXAMPLE.test" came earlier. The first SOA row
  // supplies both the text and the ttl 120. A zone without an SOA row has nullopt and ttl 0.
  const std::vector<ZoneInfo> expected = {
      {"Example.test",
       {"ns2.example.test.", "ns1.example.test."},
       "m.example.test. h.example.test. 1 2 3 4 5",
       120},
      {"sub.example.test", {"ns.sub.example.test.", "ns2.sub.example.test."}, std::nullopt, 0},
  };
  EXPECT_EQ(snapshot->zones(), expected);
}

TEST(ZoneSnapshot, ClosestZoneIsTheDeepestEnclosingOne) {
  const auto snapshot = ZoneSnapshot::from_rows({
      row("Example.com", "NS", "ns.example.com."),
      row("b.example.com", "NS", "ns.b.example.com."),
      row("com", "NS", "ns.com."),
      row("example.org.", "NS", "ns.example.org."),
  });
  struct Case {
    std::string_view why;
    std::string name;
    std::optional<std::string> zone;
  };
  // The name itself is tried first, then what follows each dot in turn. "a.b.example.com" finds
  // "b.example.com" before the shallower zones are reached. "a..example.com" passes through
  // ".example.com" and then finds "example.com". "xexample.org." only leads to "org." and the
  // root, so "example.org." does not match.
  const Case cases[] = {
      {"deeper of three enclosing zones", "a.b.example.com", "b.example.com"},
      {"the apex itself", "example.com", "Example.com"},
      {"between two zones", "x.example.com", "Example.com"},
      {"only the top zone encloses", "other.com", "com"},
      {"suffix without a dot before it", "xexample.org.", std::nullopt},
      {"zone with a trailing dot, name without", "a.example.org", std::nullopt},
      {"both with a trailing dot", "a.example.org.", "example.org."},
      {"empty pieces count", "a..example.com", "Example.com"},
      {"outside every zone", "example.net", std::nullopt},
      {"the empty name", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const ZoneInfo* zone = snapshot->closest_zone(c.name);
    EXPECT_EQ(zone != nullptr ? std::optional<std::string>(zone->name) : std::nullopt, c.zone);
  }
  // The root zone has the empty name, and a name reaches it only by ending in a dot.
  // "example.com." is followed by "com." and then "", whereas "example.com" stops at "com".
  const auto root = ZoneSnapshot::from_rows({row("", "NS", "a.root.")});
  EXPECT_EQ(root->closest_zone("example.com"), nullptr);  // the last candidate is "com"
  EXPECT_NE(root->closest_zone("example.com."), nullptr);
  EXPECT_NE(root->closest_zone(""), nullptr);
}

// ---------------------------------------------------------------------------------------------
// One-shot reads

std::vector<Record> records_of(const std::string& path, const std::string& name) {
  // A function that returns a value cannot use the ASSERT macros, so an error is recorded as a
  // test failure and an empty list is returned. An expected empty result therefore cannot hide an
  // error.
  auto records = lookup_records(path, name);
  if (!records) {
    ADD_FAILURE() << records.error().display();
    return {};
  }
  return *records;
}

std::vector<ZoneInfo> zones_of(const std::string& path) {
  auto zones = get_authoritative_zones(path);
  if (!zones) {
    ADD_FAILURE() << zones.error().display();
    return {};
  }
  return *zones;
}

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
  db.insert("example.com.", "A", "192.0.2.4");

  const std::vector<Record> expected = {
      {"192.0.2.10", 3600, "A"},          {"192.0.2.9", 3600, "A"},
      {"2001:db8::1", 3600, "AAAA"},      {"10 mx1.example.com", 3600, "MX"},
      {"20 mx2.example.com", 3600, "MX"}, {"\"hello\"", 3600, "TXT"},
  };
  EXPECT_EQ(records_of(path, "example.com"), expected);
}

TEST_F(ZoneStoreTest, LookupMergesOwnerSpellingsInStoreOrder) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("example.com", "A", "192.0.2.1");
  db.insert("Example.com", "A", "192.0.2.3");
  db.insert("EXAMPLE.COM", "TXT", "\"upper\"");
  db.insert("example.com", "AAAA", "2001:db8::1");
  // Capitals sort first in the stored key, so the order is EXAMPLE.COM, Example.com, example.com,
  // and only inside one spelling do type and value decide. That puts the TXT row ahead of the A
  // rows.
  const std::vector<Record> expected = {
      {"\"upper\"", 3600, "TXT"},
      {"192.0.2.3", 3600, "A"},
      {"192.0.2.1", 3600, "A"},
      {"2001:db8::1", 3600, "AAAA"},
  };
  for (const std::string name : {"example.com", "EXAMPLE.com", "eXaMpLe.CoM"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(records_of(path, name), expected);
  }
}

TEST_F(ZoneStoreTest, LookupMatchesNamesWithoutAsciiCase) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("example.com", "A", "192.0.2.1");
  db.insert("a.example.com", "A", "192.0.2.2");
  db.insert("bücher.example", "A", "192.0.2.3");
  // A literal of the form x'...' is a BLOB, and the TEXT affinity of the column leaves BLOBs
  // unconverted, so even the declared table can hold such an owner. It goes through exec because
  // TestDb::insert binds the owner as text.
  db.exec("INSERT INTO dns_records VALUES (x'626c6f622e74657374', 'A', '192.0.2.4', 1)");

  struct Case {
    std::string_view why;
    std::string name;
    std::size_t rows;
  };
  const Case cases[] = {
      {"exact name", "example.com", 1},
      {"other letter case", "EXAMPLE.com", 1},
      {"trailing dot", "example.com.", 0},
      {"a suffix is not the name", "com", 0},
      {"an empty non-terminal owns no rows", "example", 0},
      {"a sibling sharing a suffix", "xample.com", 0},
      {"wildcards are plain characters", "%example.com", 0},
      {"a quote does not end the text", "example.com' OR '1'='1", 0},
      {"non-ASCII name", "bücher.example", 1},
      {"ASCII letters of a non-ASCII name fold", "BüCHER.example", 1},
      {"non-ASCII letters do not fold", "bÜcher.example", 0},
      {"BLOB owner is no stored name", "blob.test", 0},
      {"empty name", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(records_of(path, c.name).size(), c.rows);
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
  // A stored INTEGER from 0 to 2147483647 is returned as it is, a larger one is cut to 2147483647,
  // and negative numbers and other storage classes give 0. The value 4294967297 shows the order of
  // the steps: squeezed into 32 bits before the comparison it would come out as 1.
  const Case cases[] = {
      {"NULL", kStoredSchema, "NULL", 0},
      {"negative", kStoredSchema, "-1", 0},
      {"most negative", kStoredSchema, "-9223372036854775808", 0},
      {"REAL with a fraction", kStoredSchema, "2.5", 0},
      {"text that is no number", kStoredSchema, "'soon'", 0},
      {"BLOB", kStoredSchema, "x'1c20'", 0},
      {"zero", kStoredSchema, "0", 0},
      {"7200 kept", kStoredSchema, "7200", 7200},
      // RFC 2181 8: nothing above 2^31 - 1 is served or cached.
      {"largest integer bounded", kStoredSchema, "9223372036854775807", 2147483647},
      {"2^31 bounded", kStoredSchema, "2147483648", 2147483647},
      {"2^32 + 1 bounded, not wrapped", kStoredSchema, "4294967297", 2147483647},
      {"2^31 - 1 kept", kStoredSchema, "2147483647", 2147483647},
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
    // The ttl is pasted in as an SQL literal because its storage class is what the case is about.
    // TestDb::insert can bind only an integer or NULL.
    TestDb(path).exec("INSERT INTO dns_records VALUES ('t.test', 'A', '192.0.2.1', " + c.ttl_sql +
                      ")");
    EXPECT_EQ(records_of(path, "t.test"), (std::vector<Record>{{"192.0.2.1", c.ttl, "A"}}));
  }
  // Leaving the column out lets the schema's DEFAULT 3600 apply. That differs from the explicit
  // NULL above, which is stored as NULL and read as 0.
  const std::string path = make_db("default.db");
  TestDb(path).exec("INSERT INTO dns_records (domain, record_type, value) VALUES ('d', 'A', 'v')");
  EXPECT_EQ(records_of(path, "d"), (std::vector<Record>{{"v", 3600, "A"}}));
}

TEST_F(ZoneStoreTest, NonTextValuesReadAsEmptyText) {
  struct Case {
    std::string_view why;
    std::string_view schema;
    std::string type_sql;
    std::string value_sql;
    Record expected;
  };
  // An unreadable value or type turns into empty text, while the row and its ttl of 60 are kept.
  // Affinity makes the difference for numbers: 42 becomes the text "42" in the declared table, but
  // a number in the loose table stays one and reads as "". CAST to TEXT does not check the
  // encoding, so it can store text that is not valid UTF-8.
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
    EXPECT_EQ(records_of(path, "v.test"), std::vector<Record>{c.expected});
  }
}

TEST_F(ZoneStoreTest, StoresWithoutRowsReadAsEmpty) {
  struct Case {
    std::string_view why;
    std::string path;
  };
  // The first two files are made while the array is initialized. The third path has no file yet,
  // so the first lookup in the loop creates it and the zone query that follows finds it there.
  const Case cases[] = {
      {"empty table", make_db("empty.db")},
      {"no table", make_db("other.db", "CREATE TABLE other (x)")},
      {"no file: created empty", dir_.file("absent.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(records_of(c.path, "example.com").empty());
    EXPECT_TRUE(zones_of(c.path).empty());
  }
  EXPECT_TRUE(fs::exists(dir_.file("absent.db")));
}

TEST_F(ZoneStoreTest, UnreadableStoresAreErrors) {
  const std::string garbage = dir_.file("garbage.db");
  write_file(garbage, std::string(4096, 'x'));
  struct Case {
    std::string_view why;
    std::string path;
    int code;
  };
  // A missing table reads as an empty store, as the test above shows, but a dns_records table
  // without the expected columns is an error: the query cannot be prepared and SQLite reports
  // SQLITE_ERROR.
  const Case cases[] = {
      {"path in a missing directory", dir_.file("missing/zone.db"), SQLITE_CANTOPEN},
      {"file that is not a database", garbage, SQLITE_NOTADB},
      {"table without the columns", make_db("odd.db", "CREATE TABLE dns_records (x)"),
       SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto records = lookup_records(c.path, "example.com");
    ASSERT_FALSE(records.has_value());
    ASSERT_NE(records.error().db_failure(), nullptr);
    EXPECT_EQ(records.error().db_failure()->code, c.code);
    // None of these faults is a lock, so is_busy has to be false; a caller that retries on busy
    // would gain nothing by waiting here.
    EXPECT_FALSE(is_busy(records.error()));
    const auto zones = get_authoritative_zones(c.path);
    ASSERT_FALSE(zones.has_value());
    EXPECT_EQ(zones.error().kind(), DnsError::Kind::Db);
  }
}

TEST_F(ZoneStoreTest, ZonesAreNamesOwningNsRowsInStoreOrder) {
  const std::string path = make_db();
  TestDb db(path);
  db.insert("e.test.", "NS", "ns.e.test.");
  db.insert("b.test", "NS", "ns.elsewhere.");
  db.insert("a.test", "NS", "ns2.a.test.");
  db.insert("a.test", "NS", "ns1.a.test.");
  db.insert("a.test", "SOA", "x.a.test. second 1 2 3 4 5", 60);
  db.insert("a.test", "SOA", "m.a.test. first 1 2 3 4 5", 7200);
  db.insert("a.test", "A", "192.0.2.1");
  db.insert("c.test", "SOA", "ns.c.test. host.c.test. 1 2 3 4 5");
  db.insert("d.test", "A", "192.0.2.4");

  // c.test has only an SOA and d.test only an address, so neither is a zone. For a.test the SOA
  // starting with "m." is used although the one starting with "x." was inserted first, because the
  // lower value comes first in key order. Its ttl 7200 comes along with it.
  const std::vector<ZoneInfo> expected = {
      {"a.test", {"ns1.a.test.", "ns2.a.test."}, "m.a.test. first 1 2 3 4 5", 7200},
      {"b.test", {"ns.elsewhere."}, std::nullopt, 0},
      {"e.test.", {"ns.e.test."}, std::nullopt, 0},
  };
  EXPECT_EQ(zones_of(path), expected);
}

TEST_F(ZoneStoreTest, UnreadableZoneRowsAreLeftOut) {
  const std::string path = make_db("loose.db", kLooseSchema);
  TestDb(path).exec(
      "INSERT INTO dns_records VALUES "
      "(x'782e74657374', 'NS', 'ns.x.test.', 1),"         // BLOB owner: no zone
      "(CAST(x'ff2e74657374' AS TEXT), 'NS', 'ns.', 1),"  // owner not UTF-8: no zone
      "('z.test', 'NS', x'6e73', 1),"                     // BLOB name server: skipped
      "('z.test', 'NS', 'ns1.z.test.', 1),"
      "('z.test', 'NS', NULL, 1),"
      "('z.test', 'SOA', NULL, 1),"  // unreadable first SOA in key order: none
      "('z.test', 'SOA', 'ns1.z.test. h.z.test. 1 2 3 4 5', 1),"
      "('w.test', 'NS', 'ns.w.test.', 1),"
      "('w.test', 'SOA', x'00', 1),"  // BLOBs sort after text: the text SOA is first
      "('w.test', 'SOA', 'ns.w.test. h.w.test. 1 2 3 4 5', 30),"
      "('y.test', 'NS', 'ns.y.test.', 1),"
      "('y.test', 'SOA', 7, 1)");
  // The loose table would give z, w, y, so this order comes from the query. SQLite sorts NULL
  // before numbers, numbers before text, and text before BLOBs. For z.test the NULL is the first
  // SOA and ends the search, and the readable one after it is not used. For w.test the text
  // precedes the BLOB and is used with its ttl 30.
  const std::vector<ZoneInfo> expected = {
      {"w.test", {"ns.w.test."}, "ns.w.test. h.w.test. 1 2 3 4 5", 30},
      {"y.test", {"ns.y.test."}, std::nullopt, 0},
      {"z.test", {"ns1.z.test."}, std::nullopt, 0},
  };
  EXPECT_EQ(zones_of(path), expected);
}

TEST(FindClosestParentZone, DeepestEnclosingZoneWins) {
  const ZoneInfo com{"com", {"ns.com."}, std::nullopt};
  const ZoneInfo example{"example.com", {"ns.example.com."}, "soa example"};
  const ZoneInfo sub{"b.example.com", {"ns.b.example.com."}, "soa sub"};
  const ZoneInfo upper{"Example.COM", {"ns.example.com."}, std::nullopt};
  const ZoneInfo dotted{"example.org.", {"ns.example.org."}, std::nullopt};
  const ZoneInfo root{"", {"a.root."}, std::nullopt};
  // It shares its name with example but has a different name server, so comparing whole values
  // reveals which of the two was returned.
  const ZoneInfo example_again{"example.com", {"second"}, std::nullopt};

  struct Case {
    std::string_view why;
    std::string name;
    std::vector<ZoneInfo> zones;
    std::optional<ZoneInfo> expected;
  };
  // The candidates are the name and then its remainder after each dot, and the first candidate
  // found in the list wins, whatever position it has there. For "a.b.example.com" the second
  // candidate is "b.example.com", which beats "example.com" and "com". Letter case is ignored in
  // the match, but the zone is returned in its own spelling.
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
      {"name in other letter case", "a.Example.com", {example}, example},
      {"zone name in other letter case", "a.example.com", {upper}, upper},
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
// Readers of one store: live edits, replaced files, locks, and the health lines.

class StoreReaderTest : public ZoneStoreTest {
 protected:
  void SetUp() override {
    // The sink keeps a reference to log_, not a copy, and writes into it for as long as it is
    // installed. The mt variant locks around each write, which is needed because some tests read
    // the store from several threads.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::init("warn", log::Style::Never, sink_);
  }
  // The next init flushes the sink it replaces, so leave none behind that writes to log_.
  void TearDown() override {
    log::init("off", log::Style::Never, std::make_shared<spdlog::sinks::null_sink_mt>());
  }

  // The snapshot, failing the test on an error.
  static std::shared_ptr<const ZoneSnapshot> read(StoreReader& reader,
                                                  std::chrono::milliseconds wait = kWait) {
    auto snapshot = reader.current(wait);
    if (!snapshot) {
      ADD_FAILURE() << snapshot.error().display();
      // An empty snapshot instead of a null pointer lets callers dereference the result directly.
      // The failure is already recorded at this point.
      return ZoneSnapshot::from_rows({});
    }
    return *snapshot;
  }

  static std::size_t count(const ZoneSnapshot& snapshot, std::string_view name) {
    const auto* records = snapshot.records(name);
    return records != nullptr ? records->size() : 0;
  }

  // The health lines written since the last call, each without its time stamp.
  std::vector<std::string> health_lines() {
    std::vector<std::string> out;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      // The cut is made after the first "] ", so a later "] " inside the message is kept. Lines
      // without that mark are dropped.
      const auto close = line.find("] ");
      if (close != std::string::npos) out.push_back(line.substr(close + 2));
    }
    // Clearing the buffer makes each call return only new lines. The stream is read and reset here
    // without the sink's lock, so tests with threads join them before they call this.
    log_.str("");
    return out;
  }

  // A database with one row for `name`, made next to the store and renamed over it.
  void replace_with_db(const std::string& path, std::string_view name) {
    const std::string tmp = dir_.file("replacement.db");
    {
      // The inner scope closes the connection before the rename, so the replacement is complete
      // when it appears under the store's path. Both names are in the same directory, which lets
      // the rename swap the file in one step.
      TestDb db(tmp);
      db.exec(std::string(kStoredSchema));
      db.insert(name, "A", "192.0.2.99");
    }
    fs::rename(tmp, path);
  }

  static constexpr std::chrono::milliseconds kWait{5000};
  // Declared before sink_ so that it is destroyed after it. The logger may hold the sink as well,
  // which is why TearDown also installs another one.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(StoreReaderTest, OutsideCommitIsSeenByTheNextCallOfEveryReader) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("example.com", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader first(store);
  StoreReader second(store);

  const auto before = read(first);
  EXPECT_EQ(count(*before, "example.com"), 1u);
  EXPECT_EQ(count(*read(second), "example.com"), 1u);
  // Nothing committed in between: the same snapshot again.
  EXPECT_EQ(read(first, std::chrono::milliseconds(0)), before);

  op.insert("example.com", "AAAA", "2001:db8::1");
  op.insert("a.com.example", "NS", "ns.a.com.example.");
  for (StoreReader* reader : {&first, &second}) {
    const auto after = read(*reader, std::chrono::milliseconds(0));
    EXPECT_EQ(count(*after, "example.com"), 2u);
    // No row is stored for "com.example"; it exists because it is the parent of the new owner
    // "a.com.example".
    EXPECT_TRUE(after->exists("com.example"));
    ASSERT_EQ(after->zones().size(), 1u);
    EXPECT_EQ(after->zones()[0].name, "a.com.example");
  }
  // The old snapshot is a value: it keeps what it held.
  EXPECT_EQ(count(*before, "example.com"), 1u);

  op.exec("DELETE FROM dns_records");
  // The order is reversed compared with the loop above, so this time the second reader is the
  // first to meet the change.
  for (StoreReader* reader : {&second, &first}) {
    const auto emptied = read(*reader);
    EXPECT_EQ(emptied->records("example.com"), nullptr);
    EXPECT_FALSE(emptied->exists(""));
  }
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, RemovedFileIsCreatedAnewAndReadsAsEmpty) {
  const std::string path = dir_.file("removed.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  const auto store = open_zone_store(path);
  StoreReader first(store);
  StoreReader second(store);
  // Six of the eleven seed rows belong to the domain itself: A, MX, TXT, two NS and the SOA.
  ASSERT_EQ(count(*read(first), "example.com"), 6u);
  ASSERT_EQ(count(*read(second), "example.com"), 6u);

  fs::remove(path);
  for (StoreReader* reader : {&first, &second}) {
    const auto snapshot = read(*reader, std::chrono::milliseconds(0));
    EXPECT_EQ(snapshot->records("example.com"), nullptr);
    EXPECT_TRUE(snapshot->zones().empty());
    EXPECT_FALSE(snapshot->exists(""));
  }
  EXPECT_TRUE(fs::exists(path));
  // Reading creates the file but not the table. Adding the schema remains the job of init_db,
  // which is called next.
  EXPECT_TRUE(TestDb(path).rows("SELECT name FROM sqlite_master").empty());

  // The new file is watched like the old one.
  ASSERT_TRUE(init_db(path, "example.org", "192.0.2.2").has_value());
  EXPECT_EQ(count(*read(first), "example.org"), 6u);
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, FileRenamedOverTheStoreIsRead) {
  const std::string path = make_db();
  TestDb(path).insert("old.test", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  ASSERT_EQ(count(*read(reader), "old.test"), 1u);

  replace_with_db(path, "new.test");
  const auto snapshot = read(reader, std::chrono::milliseconds(0));
  EXPECT_EQ(count(*snapshot, "old.test"), 0u);
  EXPECT_EQ(count(*snapshot, "new.test"), 1u);
  // A reader that joins later reads the same file.
  StoreReader late(store);
  EXPECT_EQ(count(*read(late), "new.test"), 1u);
}

TEST_F(StoreReaderTest, NonDatabaseFileIsAnErrorUntilFixed) {
  const std::string path = make_db();
  TestDb(path).insert("example.com", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader first(store);
  StoreReader second(store);
  ASSERT_EQ(count(*read(first), "example.com"), 1u);
  ASSERT_EQ(count(*read(second), "example.com"), 1u);

  const std::string garbage = dir_.file("garbage.tmp");
  write_file(garbage, std::string(4096, 'x'));
  fs::rename(garbage, path);
  std::string display;
  // Three rounds with two readers make six failing calls. Later calls must go on reporting the
  // error and must not fall back to the snapshot read before the file was replaced.
  for (int i = 0; i < 3; ++i) {
    for (StoreReader* reader : {&first, &second}) {
      const auto broken = reader->current(std::chrono::milliseconds(0));
      ASSERT_FALSE(broken.has_value());
      ASSERT_NE(broken.error().db_failure(), nullptr);
      EXPECT_EQ(broken.error().db_failure()->code, SQLITE_NOTADB);
      EXPECT_FALSE(is_busy(broken.error()));
      display = broken.error().display();
    }
  }
  // One line for the fault, however many readers and calls met it.
  EXPECT_EQ(health_lines(), std::vector<std::string>{"Zone store read failed: " + display});

  replace_with_db(path, "fixed.test");
  for (StoreReader* reader : {&first, &second}) {
    EXPECT_EQ(count(*read(*reader), "fixed.test"), 1u);
  }
  EXPECT_EQ(health_lines(), std::vector<std::string>{"Zone store readable again"});
}

TEST_F(StoreReaderTest, LockedStoreIsBusyAndTheCommitIsSeenAfterwards) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("example.com", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  ASSERT_EQ(count(*read(reader), "example.com"), 1u);

  // A commit the reader has not seen, then the lock: its snapshot is out of date and a read must
  // wait for the lock.
  op.insert("example.com", "TXT", "\"seen after the lock\"");
  // With the default rollback journal an exclusive transaction keeps other connections from
  // reading the file at all. The AAAA row that follows stays uncommitted until the COMMIT below.
  op.exec("BEGIN EXCLUSIVE");
  op.insert("example.com", "AAAA", "2001:db8::1");
  const auto at_once = reader.current(std::chrono::milliseconds(0));
  ASSERT_FALSE(at_once.has_value());
  EXPECT_TRUE(is_busy(at_once.error()));
  // A caller that would not wait retries elsewhere: no fault yet.
  EXPECT_TRUE(health_lines().empty());

  // The same error is now logged, because the caller was prepared to wait and the 300 ms ran out.
  const auto waited = reader.current(std::chrono::milliseconds(300));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(is_busy(waited.error()));
  EXPECT_EQ(health_lines(),
            std::vector<std::string>{"Zone store read failed: " + waited.error().display()});

  op.exec("COMMIT");
  // Three rows: the A row, the TXT row committed before the lock, and the AAAA row committed by
  // ending it.
  EXPECT_EQ(count(*read(reader, std::chrono::milliseconds(0)), "example.com"), 3u);
  EXPECT_EQ(health_lines(), std::vector<std::string>{"Zone store readable again"});
}

TEST_F(StoreReaderTest, LockWithoutANewCommitKeepsTheSnapshotReadable) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("example.com", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  const auto before = reader.current(std::chrono::milliseconds(0));
  ASSERT_TRUE(before.has_value());

  // The header's change counter shows nothing was committed since: the snapshot is the store's
  // content, whatever the lock's holder has written but not committed.
  op.exec("BEGIN EXCLUSIVE");
  op.insert("example.com", "AAAA", "2001:db8::1");
  const auto during = reader.current(std::chrono::milliseconds(0));
  ASSERT_TRUE(during.has_value());
  // The raw pointers are compared, so it has to be the same snapshot object and not an equal one
  // built again.
  EXPECT_EQ(during->get(), before->get());
  op.exec("ROLLBACK");
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, WaitingReaderSeesTheCommitThatEndsTheLock) {
  const std::string path = make_db();
  TestDb op(path);
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  // The lock is taken before the reader's first call, so the reader has no earlier snapshot to
  // answer with and has to wait.
  op.exec("BEGIN EXCLUSIVE");
  op.insert("example.com", "A", "192.0.2.1");
  // The commit comes after about 200 ms, far inside the 5000 ms the reader is willing to wait. The
  // main thread does not touch op until the writer has been joined.
  std::thread writer([&op] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    op.exec("COMMIT");
  });
  const auto snapshot = reader.current(kWait);
  // The join must come before the assertion. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  writer.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(count(**snapshot, "example.com"), 1u);
}

TEST_F(StoreReaderTest, TableCreatedAndDroppedWhileReading) {
  const std::string path = make_db("late.db", "CREATE TABLE other (x)");
  TestDb op(path);
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  // The file holds only an unrelated table, which reads as no records and not as an error.
  EXPECT_FALSE(read(reader)->exists(""));

  op.exec(std::string(kStoredSchema));
  op.insert("example.com", "A", "192.0.2.1");
  EXPECT_EQ(count(*read(reader), "example.com"), 1u);

  op.exec("DROP TABLE dns_records");
  EXPECT_FALSE(read(reader)->exists(""));
  op.exec(std::string(kLooseSchema));
  op.exec("INSERT INTO dns_records VALUES ('back.test', 'A', '192.0.2.2', 60)");
  EXPECT_EQ(count(*read(reader), "back.test"), 1u);
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, PathsWithoutAFileOfTheirOwn) {
  const std::string file = make_db();
  TestDb op(file);
  op.insert("example.com", "A", "192.0.2.1");
  struct Case {
    std::string_view why;
    std::string path;
    std::size_t rows;
  };
  // The in-memory and temporary databases belong to the connection that opens them, so the row in
  // the file is not visible there. Each path is read twice below to check that a later call gives
  // the same answer as the first.
  const Case cases[] = {
      {"URI of the file", "file:" + file + "?mode=rw", 1},
      {"private in-memory database", ":memory:", 0},
      {"private temporary database", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StoreReader reader(open_zone_store(c.path));
    EXPECT_EQ(count(*read(reader), "example.com"), c.rows);
    EXPECT_EQ(count(*read(reader), "example.com"), c.rows);
  }
  // A URI is not watched for renames, but commits are seen.
  StoreReader reader(open_zone_store("file:" + file));
  ASSERT_EQ(count(*read(reader), "example.com"), 1u);
  op.insert("example.com", "TXT", "\"t\"");
  EXPECT_EQ(count(*read(reader), "example.com"), 2u);
}

TEST_F(StoreReaderTest, UnopenablePathIsAnError) {
  StoreReader reader(open_zone_store(dir_.file("missing/zone.db")));
  for (int i = 0; i < 2; ++i) {
    const auto snapshot = reader.current(std::chrono::milliseconds(0));
    ASSERT_FALSE(snapshot.has_value());
    ASSERT_NE(snapshot.error().db_failure(), nullptr);
    EXPECT_EQ(snapshot.error().db_failure()->code, SQLITE_CANTOPEN);
  }
  // Two failed calls leave one line. The line appears even though the caller did not wait, unlike
  // a busy store, which is logged only once a wait has run out.
  ASSERT_EQ(health_lines().size(), 1u);
}

// One rebuild serves every reader: the readers' snapshots after a commit are one object.
bool one_snapshot(const std::vector<std::shared_ptr<const ZoneSnapshot>>& snapshots) {
  // Comparing shared pointers compares addresses, so two snapshots with equal contents from
  // separate builds would not pass. An empty vector gives true without front() being used, so the
  // size needs a check of its own where it matters.
  return std::all_of(snapshots.begin(), snapshots.end(),
                     [&](const auto& s) { return s == snapshots.front(); });
}

// Every reader's next call, one after another.
std::vector<std::shared_ptr<const ZoneSnapshot>> read_each(std::vector<StoreReader>& readers,
                                                           std::chrono::milliseconds wait) {
  // A reader that fails is reported and left out, so the result can be shorter than the list of
  // readers. Most callers therefore check the size before they use it.
  std::vector<std::shared_ptr<const ZoneSnapshot>> out;
  for (auto& reader : readers) {
    auto snapshot = reader.current(wait);
    if (!snapshot) {
      ADD_FAILURE() << snapshot.error().display();
      continue;
    }
    out.push_back(std::move(*snapshot));
  }
  return out;
}

struct JournalMode {
  std::string_view why;
  std::string_view pragma;
  bool writes_beside_readers;  // a commit does not wait for another connection's read to end
};
constexpr JournalMode kJournalModes[] = {
    {"rollback journal", "PRAGMA journal_mode = DELETE", false},
    {"write-ahead log", "PRAGMA journal_mode = WAL", true},
};

TEST_F(StoreReaderTest, EightReadersOnThreadsShareOneRebuildPerCommit) {
  constexpr std::size_t kReaders = 8;
  int n = 0;
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.why);
    const std::string path = make_db("threads" + std::to_string(n++) + ".db");
    TestDb op(path);
    // The write-ahead setting is stored in the database file, so connections opened later use it
    // too. Setting it before the store is opened means the readers start out in the mode under
    // test.
    op.exec(std::string(mode.pragma));
    op.wait_for_locks(5000);
    op.insert("example.com", "A", "192.0.2.1");
    const auto store = open_zone_store(path);
    std::vector<StoreReader> readers;
    for (std::size_t i = 0; i < kReaders; ++i) readers.emplace_back(store);
    auto before = read_each(readers, kWait);
    ASSERT_EQ(before.size(), kReaders);
    // A reader that joins after the build takes it too.
    EXPECT_TRUE(one_snapshot(before));

    for (int round = 1; round <= 3; ++round) {
      op.insert("example.com", "TXT", "\"" + std::to_string(round) + "\"");
      std::vector<std::shared_ptr<const ZoneSnapshot>> after(kReaders);
      // The latch opens once all eight threads have arrived, so their calls begin close together
      // and compete for the rebuild instead of running one after another.
      std::latch start(static_cast<std::ptrdiff_t>(kReaders));
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < kReaders; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread uses
        // only its own reader and its own element of after, so the vectors need no lock, and the
        // results are looked at only after the joins.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          after[i] = read(readers[i]);
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_TRUE(one_snapshot(after)) << "round " << round;
      EXPECT_NE(after.front(), before.front());
      // One A row plus one TXT row for each round so far, which makes 4 after the third round.
      EXPECT_EQ(count(*after.front(), "example.com"), static_cast<std::size_t>(1 + round));
      before = after;
    }
  }
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, CommitsAreSeenInEitherJournalMode) {
  int n = 0;
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.why);
    const std::string path = make_db("mode" + std::to_string(n++) + ".db");
    TestDb op(path);
    op.wait_for_locks(5000);
    op.insert("example.com", "A", "192.0.2.1");
    const auto store = open_zone_store(path);
    std::vector<StoreReader> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(store);
    const auto first = read_each(readers, kWait);
    ASSERT_EQ(first.size(), 3u);

    // Switched while the readers hold their connections.
    op.exec(std::string(mode.pragma));
    op.insert("example.com", "AAAA", "2001:db8::1");
    const auto switched = read_each(readers, std::chrono::milliseconds(0));
    ASSERT_EQ(switched.size(), 3u);
    EXPECT_TRUE(one_snapshot(switched));
    EXPECT_EQ(count(*switched.front(), "example.com"), 2u);
    // The snapshot taken before the switch still holds only the A row, so later reads did not
    // modify it.
    EXPECT_EQ(count(*first.front(), "example.com"), 1u);

    // A checkpoint copies the log into the file and empties it (SQLite may count that as a
    // change); the next commit starts the log anew.
    op.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto checkpointed = read_each(readers, std::chrono::milliseconds(0));
    EXPECT_TRUE(one_snapshot(checkpointed));
    EXPECT_EQ(count(*checkpointed.front(), "example.com"), 2u);
    // Of the two rows of example.com this leaves the AAAA row, hence the count of 1 below.
    op.exec("DELETE FROM dns_records WHERE record_type = 'A'");
    for (const auto& s : read_each(readers, std::chrono::milliseconds(0))) {
      EXPECT_EQ(count(*s, "example.com"), 1u);
    }

    // With a rollback journal the insert below would have to wait for the other connection's read
    // to end. That read ends only after the insert, so the wait would run out after 5000 ms and
    // fail the test.
    if (mode.writes_beside_readers) {
      // Another connection's open read does not hide later commits from the readers.
      TestDb other(path);
      other.exec("BEGIN");
      // A plain BEGIN takes no lock and fixes no view of the data. This first SELECT opens the
      // read, which then stays open until the COMMIT below.
      EXPECT_EQ(other.rows("SELECT count(*) FROM dns_records"), std::vector<std::string>{"1"});
      op.insert("beside.test", "A", "192.0.2.3");
      for (const auto& s : read_each(readers, std::chrono::milliseconds(0))) {
        EXPECT_EQ(count(*s, "beside.test"), 1u);
      }
      other.exec("COMMIT");
    }
  }
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, FileRenamedOverTheStoreWhileReadersHoldTheOld) {
  const std::string path = make_db();
  TestDb(path).insert("old.test", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  std::vector<StoreReader> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(store);
  const auto held = read_each(readers, kWait);
  ASSERT_EQ(held.size(), 4u);
  ASSERT_EQ(count(*held.front(), "old.test"), 1u);

  replace_with_db(path, "new.test");
  const auto renamed = read_each(readers, std::chrono::milliseconds(0));
  ASSERT_EQ(renamed.size(), 4u);
  // The replaced file leads to one shared rebuild, just as a commit does, and not to one for each
  // reader that notices the change.
  EXPECT_TRUE(one_snapshot(renamed));
  EXPECT_EQ(count(*renamed.front(), "old.test"), 0u);
  EXPECT_EQ(count(*renamed.front(), "new.test"), 1u);
  EXPECT_EQ(count(*held.front(), "old.test"), 1u);

  // The new file's commits are seen, again with one rebuild.
  TestDb(path).insert("new.test", "AAAA", "2001:db8::2");
  const auto edited = read_each(readers, std::chrono::milliseconds(0));
  ASSERT_EQ(edited.size(), 4u);
  EXPECT_TRUE(one_snapshot(edited));
  EXPECT_NE(edited.front(), renamed.front());
  // One row came with the replacement database and one was inserted afterwards. If the readers
  // were still attached to the old file, they would see neither.
  EXPECT_EQ(count(*edited.front(), "new.test"), 2u);
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, ReadersOnManyThreadsWhileAnOperatorWrites) {
  const std::string path = make_db();
  const auto store = open_zone_store(path);
  constexpr int kThreads = 4;
  constexpr int kRows = 40;
  std::atomic<bool> done{false};
  std::atomic<int> other_errors{0};
  // One slot for each thread, written only by that thread, so a plain vector is enough. done and
  // other_errors are shared between threads and are therefore atomic.
  std::vector<std::size_t> last_seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StoreReader reader(store);
      // Half the readers never wait, so some of them meet a rebuild in progress.
      const auto wait = t % 2 == 0 ? std::chrono::milliseconds(0) : kWait;
      // The upper limit ends the loop even if done is not set for a long time. A thread may use up
      // its rounds before the last insert, so the final count is checked with a separate reader
      // after the joins.
      for (int i = 0; i < 100'000 && !done.load(); ++i) {
        auto snapshot = reader.current(wait);
        if (!snapshot) {
          // Meeting a lock is expected while the writer commits, so a busy result is simply tried
          // again. Other errors are counted and checked once in the main thread.
          if (!is_busy(snapshot.error())) ++other_errors;
          continue;
        }
        const std::size_t seen = count(**snapshot, "many.test");
        if (seen < last_seen[t]) ++other_errors;  // never back in time
        last_seen[t] = seen;
      }
    });
  }
  {
    TestDb op(path);
    op.wait_for_locks(5000);  // the readers hold shared locks all the time
    for (int i = 0; i < kRows; ++i) {
      op.insert("many.test", "A", "192.0.2." + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  done = true;
  // After the joins nothing writes to the log any more, so the counters and the health lines can
  // be read below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(other_errors.load(), 0);
  StoreReader reader(store);
  EXPECT_EQ(count(*read(reader), "many.test"), static_cast<std::size_t>(kRows));
  EXPECT_TRUE(health_lines().empty());
}

}  // namespace
}  // namespace orvik
