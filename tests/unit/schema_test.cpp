// The table, its first-start seed and the change journal beside it, on small fixture files.
#include "db/schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace orvik {
namespace {

using namespace test;

// ---------------------------------------------------------------------------------------------
// Seeding

TEST_F(ZoneStoreTest, NewFileGetsTheTableAndElevenRows) {
  // No step here creates the file beforehand, unlike the tests that start from make_db, so a pass
  // shows that init_db makes both the file and the table.
  const std::string path = dir_.file("new.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  ASSERT_TRUE(fs::exists(path));

  TestDb db(path);
  // The query has no WHERE, so it returns a row for each object in the file. Equality with a
  // single text proves both the definition and that init_db added no index or trigger.
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{kStoredSchema.data()});
  // The query takes typeof(ttl) next to ttl because rows come back as joined text, where the
  // number 3600 and the string '3600' would look the same.
  auto expected = seed_rows("example.com", "192.0.2.1");
  std::sort(expected.begin(), expected.end());  // the table keeps its rows in key order
  EXPECT_EQ(db.rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM dns_records "
                    "ORDER BY domain, record_type, value"),
            expected);
  // The CHECK list is in force.
  db.exec("INSERT OR IGNORE INTO dns_records VALUES ('x', 'BOGUS', 'y', 1)");
  // OR IGNORE makes SQLite skip a row that breaks a CHECK instead of raising an error, so the
  // statement succeeds either way. The proof is that no row for 'x' was stored.
  EXPECT_TRUE(db.rows("SELECT * FROM dns_records WHERE domain = 'x'").empty());
}

// A trigger in the fixture records the order and the exact texts of the inserts.
TEST_F(ZoneStoreTest, SeedRowsAreInsertedInOrderWithTheTextsAsConfigured) {
  struct Case {
    std::string_view why;
    std::string domain;
    std::string ip;
  };
  // The odd inputs are there to show that init_db neither normalises nor validates its texts: what
  // is configured is what the rows are built from.
  const Case cases[] = {
      {"plain domain", "example.com", "192.0.2.1"},
      {"trailing dot kept", "example.com.", "192.0.2.1"},
      {"empty domain gives the empty owner and bare prefixes", "", "192.0.2.1"},
      {"letter case kept", "Example.COM", "192.0.2.1"},
      {"placeholder ip stored unchanged", "example.com", "<your-public-ip4-here>"},
  };
  // Numbers the files order0.db to order4.db, so no case meets the rows or the trigger of the one
  // before it.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The table has to exist before init_db runs, because a trigger can only be attached to an
    // existing table. init_db then finds it empty and seeds it.
    const std::string path = make_db("order" + std::to_string(n++) + ".db");
    TestDb db(path);
    db.exec(
        "CREATE TABLE seed_log (n INTEGER PRIMARY KEY, domain, record_type, value, ttl);"
        "CREATE TRIGGER log_seed AFTER INSERT ON dns_records BEGIN "
        "INSERT INTO seed_log (domain, record_type, value, ttl) "
        "VALUES (new.domain, new.record_type, new.value, new.ttl); END;");
    ASSERT_TRUE(init_db(path, c.domain, c.ip).has_value());
    // Column n numbers the log rows as they are written, so ORDER BY n gives the insertion order,
    // which dns_records itself would hide behind its key order. For the same reason the expected
    // rows are not sorted here.
    EXPECT_EQ(
        db.rows("SELECT domain, record_type, value, typeof(ttl), ttl FROM seed_log ORDER BY n"),
        seed_rows(c.domain, c.ip));
    // One string in the result means one TXT row, and its length of 18 is the same for all five
    // cases, so it does not vary with the configured domain or IP.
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
  // Eleven seeded rows less the deleted www row. Stopping here on another count keeps the
  // comparison below from passing on a delete that matched nothing.
  ASSERT_EQ(before.size(), 10u);

  ASSERT_TRUE(init_db(path, "example.com", "198.51.100.7").has_value());
  EXPECT_EQ(db.dump(), before);
  EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"1"});
}

// Seeding depends on the table having no rows, not on the file being new. The second call uses
// another domain and IP, so the rows found can only be its own.
TEST_F(ZoneStoreTest, EmptiedTableIsSeededAgain) {
  const std::string path = dir_.file("emptied.db");
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  TestDb db(path);
  db.exec("DELETE FROM dns_records");
  ASSERT_TRUE(init_db(path, "example.org", "198.51.100.7").has_value());
  auto expected = seed_rows("example.org", "198.51.100.7");
  std::sort(expected.begin(), expected.end());
  auto got = db.dump();
  // Both sides are sorted because this test is about which rows are there. Their order is checked
  // in the trigger test above.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(ZoneStoreTest, TableWithOnlyOtherNamesIsNotSeeded) {
  const std::string path = make_db();
  TestDb db(path);
  // One row of an unrelated name is enough to stop the seeding, although example.com has none:
  // init_db looks at whether the table is empty, not at whether its own domain is present.
  db.insert("other.test", "A", "203.0.113.9", 60);
  const auto before = db.dump();
  ASSERT_TRUE(init_db(path, "example.com", "192.0.2.1").has_value());
  EXPECT_EQ(db.dump(), before);
}

TEST_F(ZoneStoreTest, EmptyDefaultIpSeedsNothing) {
  const std::string path = dir_.file("noip.db");
  // With no IP the table is still created and the call still succeeds; just the rows are left out.
  // The journal test below uses this to start from an empty table.
  ASSERT_TRUE(init_db(path, "example.com", "").has_value());
  TestDb db(path);
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{kStoredSchema.data()});
  EXPECT_TRUE(db.dump().empty());
}

TEST_F(ZoneStoreTest, ExistingTableKeepsItsDefinition) {
  // The table exists under a different definition. init_db accepts it and seeds it without
  // altering or replacing it, as the unchanged text in sqlite_master shows.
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
  // In an SQLite URI, mode=rwc means read, write and create. The rows are then read through the
  // plain path, which shows that the prefix and the query part did not end up in the file name.
  ASSERT_TRUE(init_db("file:" + path + "?mode=rwc", "example.com", "192.0.2.1").has_value());
  EXPECT_EQ(TestDb(path).dump().size(), 11u);
}

TEST_F(ZoneStoreTest, FailuresAreDbErrors) {
  const std::string garbage = dir_.file("garbage.db");
  // These bytes lack the header an SQLite file starts with. SQLite reads a file lazily, so the
  // error comes with the first statement that needs its contents, not from the open.
  write_file(garbage, std::string(4096, 'x'));

  // A trigger that refuses the fourth seed row: OR IGNORE does not cover RAISE(ABORT).
  const std::string refusing = make_db("refusing.db");
  TestDb(refusing).exec(
      "CREATE TRIGGER no_mail BEFORE INSERT ON dns_records WHEN new.domain = 'mail.example.com' "
      "BEGIN SELECT RAISE(ABORT, 'no mail'); END;");

  struct Case {
    std::string_view why;
    std::string path;
    // The extended SQLite result code where there is one: the refused insert must report
    // SQLITE_CONSTRAINT_TRIGGER, not the general SQLITE_CONSTRAINT.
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
    // Has to stop the test, since error() may not be asked of a result that holds a value. The
    // null check on db_failure() guards the dereference after it in the same way.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DnsError::Kind::Db);
    ASSERT_NE(result.error().db_failure(), nullptr);
    EXPECT_EQ(result.error().db_failure()->code, c.code);
    EXPECT_TRUE(result.error().display().starts_with("Database error: "));
  }
  // init_db may create the file but not the directories above it, so the failed open leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
  // The three rows before the refused one stay.
  EXPECT_EQ(TestDb(refusing).rows("SELECT domain FROM dns_records ORDER BY domain"),
            (std::vector<std::string>{"api.example.com", "example.com", "www.example.com"}));
}

// ---------------------------------------------------------------------------------------------
// The change journal

TEST_F(ZoneStoreTest, JournalRecordsEveryChangedOwnerBesideAnUnchangedTable) {
  const std::string path = dir_.file("journal.db");
  ASSERT_TRUE(init_db(path, "example.com", "").has_value());
  ASSERT_TRUE(install_journal(path).has_value());
  TestDb db(path);
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master WHERE name = 'dns_records'"),
            std::vector<std::string>{kStoredSchema});
  EXPECT_EQ(db.rows("SELECT type, name FROM sqlite_master WHERE name LIKE 'dns_records%' "
                    "ORDER BY name"),
            (std::vector<std::string>{
                "table | dns_records",
                "index | dns_records_by_folded_name",
                "table | dns_records_changes",
                "trigger | dns_records_changes_delete",
                "table | dns_records_changes_file",
                "trigger | dns_records_changes_insert",
                "trigger | dns_records_changes_update",
            }));

  db.insert("a.test", "A", "192.0.2.1");
  db.exec("UPDATE dns_records SET ttl = 60 WHERE domain = 'a.test'");
  db.exec("UPDATE dns_records SET domain = 'B.test' WHERE domain = 'a.test'");
  db.exec("DELETE FROM dns_records WHERE domain = 'B.test'");
  db.exec(
      "BEGIN; INSERT INTO dns_records VALUES ('c.test', 'A', '192.0.2.3', 1); "
      "INSERT INTO dns_records VALUES ('d.test', 'A', '192.0.2.4', 1); ROLLBACK");
  EXPECT_EQ(db.rows("SELECT seq, domain FROM dns_records_changes ORDER BY seq"),
            (std::vector<std::string>{"1 | a.test", "2 | a.test", "3 | a.test", "4 | B.test",
                                      "5 | B.test"}));
  // The index answers the folded look-up the readers make.
  EXPECT_EQ(db.rows("EXPLAIN QUERY PLAN SELECT * FROM dns_records WHERE lower(domain) = 'x'")
                    .front()
                    .find("dns_records_by_folded_name") != std::string::npos,
            true);
}

TEST_F(ZoneStoreTest, JournalIsMadeOnceAndOnlyBesideTheTable) {
  const std::string path = make_db();
  ASSERT_TRUE(install_journal(path).has_value());
  TestDb db(path);
  const auto objects = db.rows("SELECT name FROM sqlite_master ORDER BY name");
  // A second install on the same file must succeed and add nothing, so that it can be repeated on
  // a file that has its journal already.
  ASSERT_TRUE(install_journal(path).has_value());
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master ORDER BY name"), objects);

  const std::string other = make_db("other.db", "CREATE TABLE other (x)");
  // A file without dns_records is not an error: the call succeeds and leaves the file as it was.
  ASSERT_TRUE(install_journal(other).has_value());
  EXPECT_EQ(TestDb(other).rows("SELECT name FROM sqlite_master"),
            std::vector<std::string>{"other"});

  // A table without the columns the index needs: nothing is made, and the file is unchanged.
  const std::string odd = make_db("odd.db", "CREATE TABLE dns_records (x)");
  // Here the table exists but cannot carry the index, and that is reported as a failure. The list
  // of objects afterwards shows that no journal table or trigger stays behind half made.
  EXPECT_FALSE(install_journal(odd).has_value());
  EXPECT_EQ(TestDb(odd).rows("SELECT name FROM sqlite_master"),
            std::vector<std::string>{"dns_records"});
}

}  // namespace
}  // namespace orvik
