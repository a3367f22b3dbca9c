#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/reader.hpp"
#include "db/writer.hpp"
#include "xfr/serial.hpp"

namespace orvik {
namespace {

// 2027-01-04T12:34:56Z, and the last and first second around the next midnight.
constexpr std::int64_t kNoon = 1799066096;
constexpr std::int64_t kLastSecond = 1799107199;
constexpr std::int64_t kMidnight = 1799107200;
constexpr std::int64_t kLeapDay = 951782400;  // 2000-02-29T00:00:00Z

TEST(SerialPolicyTest, NextSerial) {
  struct Case {
    const char* what;
    SerialPolicy policy;
    std::uint32_t serial;
    std::int64_t now;
    std::uint32_t expected;
  };
  using enum SerialPolicy;
  const Case cases[] = {
      {"keep leaves it", Keep, 7, kNoon, 7},
      {"increment", Increment, 1, kNoon, 2},
      {"increment across 2^31", Increment, 2147483647, kNoon, 2147483648u},
      {"increment wraps at 2^32", Increment, 4294967295u, kNoon, 0},
      {"unixtime from a small serial", Unixtime, 1, kNoon, 1799066096},
      {"unixtime a second later", Unixtime, 1799066095, kNoon, 1799066096},
      {"unixtime equal to the serial", Unixtime, 1799066096, kNoon, 1799066097},
      {"unixtime smaller than the serial", Unixtime, 1799066101, kNoon, 1799066102},
      {"unixtime greater across the wrap", Unixtime, 4294967295u, kNoon, 1799066096},
      {"unixtime 2^31 away is not greater", Unixtime, 3946549744u, kNoon, 3946549745u},
      {"dateserial from a small serial", Dateserial, 1, kNoon, 2027010400},
      {"dateserial from yesterday's last", Dateserial, 2026123199, kNoon, 2027010400},
      {"dateserial from a unixtime serial", Dateserial, 1799066096, kNoon, 2027010400},
      {"dateserial from today's first", Dateserial, 2027010400, kNoon, 2027010401},
      {"dateserial from today's fifth", Dateserial, 2027010405, kNoon, 2027010406},
      {"dateserial nn overflow", Dateserial, 2027010499, kNoon, 2027010500},
      {"dateserial ahead of today", Dateserial, 2027010500, kNoon, 2027010501},
      {"dateserial greater across the wrap", Dateserial, 4294967295u, kNoon, 2027010400},
      {"dateserial not greater: serial + 1", Dateserial, 4000000000u, kNoon, 4000000001u},
      {"dateserial before midnight", Dateserial, 1, kLastSecond, 2027010400},
      {"dateserial at midnight", Dateserial, 2027010400, kMidnight, 2027010500},
      {"dateserial on a leap day", Dateserial, 1, kLeapDay, 2000022900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(xfr::next_serial(c.policy, c.serial, c.now), c.expected);
  }
}

// Only the serial field changes; the spacing between fields stays as stored.
TEST(SerialPolicyTest, SoaTextRewrite) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t serial;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"single blanks", "ns1.ex. host.ex. 1 10800 3600 604800 86400", 2,
       "ns1.ex. host.ex. 2 10800 3600 604800 86400"},
      {"odd spacing and leading zeros kept around the field",
       "ns1.ex.  host.ex.\t 0001   10800 3600 604800 86400  ", 2,
       "ns1.ex.  host.ex.\t 2   10800 3600 604800 86400  "},
      {"leading blanks", "  ns1.ex. host.ex. 9 1 2 3 4", 10, "  ns1.ex. host.ex. 10 1 2 3 4"},
      {"names holding the serial's digits", "1.ex. 1.ex. 1 1 1 1 1", 2, "1.ex. 1.ex. 2 1 1 1 1"},
      {"a wrapped serial", "ns1.ex. host.ex. 4294967295 1 2 3 4", 0, "ns1.ex. host.ex. 0 1 2 3 4"},
      {"too few fields", "ns1.ex. host.ex. 1 10800", 2, std::nullopt},
      {"serial not a number", "ns1.ex. host.ex. x 1 2 3 4", 2, std::nullopt},
      {"serial above 32 bits", "ns1.ex. host.ex. 4294967296 1 2 3 4", 2, std::nullopt},
      {"empty", "", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(xfr::soa_text_with_serial(c.text, c.serial), c.expected);
    if (c.expected) {
      EXPECT_EQ(xfr::soa_text_serial(*c.expected), c.serial);
    }
  }
  EXPECT_EQ(xfr::soa_text_serial("ns1.ex.  host.ex.\t 0001   10800 3600 604800 86400"), 1u);
  EXPECT_EQ(xfr::soa_text_serial("ns1.ex. host.ex."), std::nullopt);
}

class StoreWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("orvik_writer_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                .string();
    std::filesystem::remove(path_);
    auto conn = db::Connection::open(path_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER)"));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::int64_t count() {
    auto conn = db::Connection::open(path_);
    auto st = conn->prepare("SELECT COUNT(*) FROM t");
    EXPECT_EQ(st->step(), db::Step::Row);
    return st->column_integer(0).value_or(-1);
  }
  static Status insert(db::Connection& conn) { return conn.exec("INSERT INTO t VALUES (1)"); }

  std::string path_;
};

TEST_F(StoreWriterTest, CommitsOrLeavesNothing) {
  auto writer = db::StoreWriter::open(path_);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->writable());
  EXPECT_TRUE(writer->transaction(insert));
  EXPECT_EQ(count(), 1);
  // A failure after a write rolls the write back.
  const Status failed = writer->transaction([](db::Connection& conn) -> Status {
    if (auto s = insert(conn); !s) return s;
    return conn.exec("INSERT INTO missing VALUES (1)");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(count(), 1);
  // And the connection takes the next transaction.
  EXPECT_TRUE(writer->transaction(insert));
  EXPECT_EQ(count(), 2);
}

TEST_F(StoreWriterTest, ReadOnlyUriIsNotWritable) {
  auto writer = db::StoreWriter::open("file:" + path_ + "?mode=ro");
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->writable());
  const Status s = writer->transaction(insert);
  ASSERT_FALSE(s);
  EXPECT_FALSE(is_busy(s.error()));
  EXPECT_TRUE(db::refuses_writes(s.error()));
  EXPECT_EQ(count(), 0);
}

// A lock another connection holds is waited for, as reads wait.
TEST_F(StoreWriterTest, WaitsForAnotherWriter) {
  auto other = db::Connection::open(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(insert(*other));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(other->exec("COMMIT"));
  });
  auto writer = db::StoreWriter::open(path_);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->transaction(insert));
  release.join();
  EXPECT_EQ(count(), 2);
}

TEST(StoreWriterBusyTest, OnlyLocksAreBusy) {
  EXPECT_TRUE(is_busy(DnsError::db(SQLITE_BUSY, "database is locked")));
  EXPECT_TRUE(is_busy(DnsError::db(SQLITE_BUSY_SNAPSHOT, "database is locked")));
  EXPECT_TRUE(is_busy(DnsError::db(SQLITE_LOCKED, "database table is locked")));
  EXPECT_FALSE(is_busy(DnsError::db(SQLITE_READONLY, "attempt to write a readonly database")));
  EXPECT_FALSE(is_busy(DnsError::protocol("no")));
  EXPECT_TRUE(
      db::refuses_writes(DnsError::db(SQLITE_READONLY, "attempt to write a readonly database")));
  EXPECT_TRUE(db::refuses_writes(DnsError::db(SQLITE_CANTOPEN, "unable to open database file")));
  EXPECT_FALSE(db::refuses_writes(DnsError::db(SQLITE_BUSY, "database is locked")));
  EXPECT_FALSE(db::refuses_writes(DnsError::db(SQLITE_FULL, "database or disk is full")));
}

}  // namespace
}  // namespace orvik
