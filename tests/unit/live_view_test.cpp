// The live view: the store read through its indexes answers as a snapshot of the same rows, sees
// commits made before its read began, keeps a failed read apart from an empty one; and readers
// that answer live while a long build runs off their path.
#include "db/live_view.hpp"

#include <spdlog/sinks/null_sink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "store_fixture.hpp"
#include "support/query.hpp"

#include "db/sqlite.hpp"
#include "dns/pipeline.hpp"
#include "log/log.hpp"
#include "support/bytes.hpp"

namespace orvik {
namespace {

using namespace test;

// A query with RD set, written by hand.
Message test_query(std::string_view name, std::uint16_t type) {
  // The twelve header bytes are the ID 0xABCD, the flags 0x0100 (only RD), one question and three
  // zero counts. After the name come the type, high byte first, and class IN (0, 1): type 28 is
  // written as 0, 28.
  return cat({{0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
              wire_name(name),
              {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1}});
}

// Tests write through a TestDb and read through a separate connection to the same file, so a live
// view sees a change only once it is committed.
class LiveViewTest : public ZoneStoreTest {
 protected:
  void SetUp() override {
    log::init("off", log::Style::Never, std::make_shared<spdlog::sinks::null_sink_mt>());
  }

  // A file with the table and its journal (and so the index on the folded name).
  std::string make_store() {
    const std::string path = make_db();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(install_journal(path).has_value());
    return path;
  }

  static db::Connection open(const std::string& path) {
    auto conn = db::Connection::open(path);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  // Uses a new reader on each call, so the snapshot comes from the file as it stands then and not
  // from one an earlier call held. If the read fails, the test is marked failed and an empty
  // snapshot is handed back, so that callers have something to dereference.
  static std::shared_ptr<const ZoneSnapshot> snapshot_of(const std::string& path) {
    StoreReader reader(open_zone_store(path));
    auto snap = reader.current(std::chrono::milliseconds(1000));
    EXPECT_TRUE(snap.has_value());
    return snap ? *snap : ZoneSnapshot::from_rows({});
  }
};

// The expected answers are not written out: the snapshot supplies them. The rows therefore mix
// what the two paths could treat differently: letter case, trailing dots, an escaped dot, a value
// that does not parse, a delegation and a name outside any zone.
TEST_F(LiveViewTest, AnswersAsASnapshotOfTheSameRows) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("example", "NS", "ns1.example.");
  op.insert("Example.", "NS", "ns2.example.");
  op.insert("example", "SOA", "ns1.example. hostmaster.example. 7 3600 600 86400 300", 600);
  op.insert("WWW.example", "A", "192.0.2.1");
  op.insert("www.example.", "A", "192.0.2.2", 60);
  op.insert("www.example", "TXT", "\"t\"");
  op.insert("a.b.example", "TXT", "\"below an empty non-terminal\"");
  op.insert("x\\.y.example", "A", "192.0.2.3");
  op.insert("bad.example", "A", "not-an-address");
  op.insert("sub.example", "NS", "ns.sub.example.");
  op.insert("outside", "A", "192.0.2.4", std::nullopt);
  op.insert("www.example..", "A", "192.0.2.5");
  // Taken after the last insert, and nothing is written below, so both sides answer from the same
  // rows.
  const auto snap = snapshot_of(path);

  db::Connection conn = open(path);
  LiveView live;
  // The view is given a pointer to the connection. Declaring conn before live means the view is
  // destroyed first.
  live.attach(&conn);
  EXPECT_EQ(live.has_zones(), snap->has_zones());
  // Several of these names have no row. b.example exists only through a.b.example, while y.example
  // must not be taken for the parent of x\.y.example, whose escaped dot belongs to the label even
  // though the text ends the same way.
  for (const std::string name :
       {"example", "www.example", "www.example.", "b.example", "a.b.example", "y.example",
        "x\\.y.example", "bad.example", "nope.example", "sub.example", "h.sub.example", "outside",
        "below.outside", "", "EXAMPLE"}) {
    SCOPED_TRACE("name '" + name + "'");
    const auto* want = snap->records(name);
    const auto* got = live.records(name);
    // Must stop the test on a mismatch, since the block below dereferences both pointers once want
    // is set.
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (want != nullptr) {
      EXPECT_EQ(*got, *want);
      // Compared field by field as well, so that a difference in type, rdata or fault is reported
      // as such and does not depend on what the record's == covers.
      for (std::size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i].type, (*want)[i].type);
        EXPECT_EQ((*got)[i].rdata, (*want)[i].rdata);
        EXPECT_EQ((*got)[i].fault, (*want)[i].fault);
      }
    }
    EXPECT_EQ(live.exists(name), snap->exists(name));
    const ZoneInfo* want_zone = snap->closest_zone(name);
    const ZoneInfo* got_zone = live.closest_zone(name);
    ASSERT_EQ(got_zone == nullptr, want_zone == nullptr);
    if (want_zone != nullptr) {
      EXPECT_EQ(*got_zone, *want_zone);
    }
  }
  // A failed read also answers with null. The loop never called end(), so a failure in it would
  // still show here; its absence proves that the nulls above meant "no such name".
  EXPECT_FALSE(live.failure().has_value());
  live.end();
}

TEST_F(LiveViewTest, SeesWhatWasCommittedBeforeItsReadBegan) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("example", "A", "192.0.2.1");
  db::Connection conn = open(path);
  LiveView live;
  live.attach(&conn);
  EXPECT_EQ(live.records("new.example"), nullptr);
  EXPECT_FALSE(live.exists("deep.example"));
  EXPECT_FALSE(live.has_zones());
  // Ends the read that the first lookup began. The next lookup then starts a new one, which can
  // see the commit made in between.
  live.end();

  // One transaction, so the two inserts and the delete become visible together.
  op.exec("BEGIN");
  op.insert("new.example", "A", "192.0.2.2");
  op.insert("a.deep.example", "NS", "ns.a.deep.example.");
  op.exec("DELETE FROM dns_records WHERE domain = 'example'");
  op.exec("COMMIT");
  ASSERT_NE(live.records("new.example"), nullptr);
  EXPECT_EQ(live.records("new.example")->front().value, "192.0.2.2");
  // No row is named deep.example; it exists because a.deep.example lies below it.
  EXPECT_TRUE(live.exists("deep.example"));
  EXPECT_FALSE(live.exists("other.example"));
  // The apex lost its row, but names below it keep it in existence.
  EXPECT_EQ(live.records("example"), nullptr);
  EXPECT_TRUE(live.exists("example"));
  EXPECT_TRUE(live.has_zones());
  // The name has no row of its own, so the search has to climb one label to reach the NS row at
  // a.deep.example.
  ASSERT_NE(live.closest_zone("x.a.deep.example"), nullptr);
  EXPECT_EQ(live.closest_zone("x.a.deep.example")->name, "a.deep.example");
  live.end();
}

TEST_F(LiveViewTest, ScanLeftToAnotherThreadIsAFailureUntilEnd) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("example", "NS", "ns1.example.");
  op.insert("a.deep.example", "A", "192.0.2.1");
  db::Connection conn = open(path);
  LiveView live;
  live.attach(&conn);
  live.allow_scans(false);
  struct Case {
    std::string_view name;
    bool exists;      // with scans allowed
    bool needs_scan;  // no rows of its own: only a scan tells whether a name lies below
  };
  // deep.example and nothere.example look alike without a scan, as neither has a row. Only the
  // scan finds a.deep.example below the first and nothing below the second.
  const Case cases[] = {
      {"a.deep.example", true, false}, {"example", true, false},         {"", true, false},
      {"deep.example", true, true},    {"nothere.example", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const bool found = live.exists(c.name);
    // When a scan was needed, the returned bool carries no answer, so it is compared only in the
    // other branch.
    EXPECT_EQ(live.failure().has_value(), c.needs_scan);
    if (c.needs_scan) {
      EXPECT_TRUE(is_busy(*live.failure()));
    } else {
      EXPECT_EQ(found, c.exists);
    }
    // Clears the failure, so that the next case starts from a clean state.
    live.end();
    EXPECT_FALSE(live.failure().has_value());
  }
  live.allow_scans(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(live.exists(c.name), c.exists);
    EXPECT_FALSE(live.failure().has_value());
    live.end();
  }
}

TEST_F(LiveViewTest, WhetherZonesAreHeldFollowsTheStoreNotTheHint) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("a.example", "NS", "ns.a.example.");
  db::Connection conn = open(path);
  LiveView live;
  // The snapshot passed as the hint holds the zone a.example. It is not replaced below, so after
  // the delete it still shows a zone that the store has lost.
  live.attach(&conn, snapshot_of(path));
  EXPECT_TRUE(live.has_zones());
  live.end();

  op.exec("DELETE FROM dns_records WHERE domain = 'a.example'");
  EXPECT_FALSE(live.has_zones());
  live.end();

  // This zone is not in the hint at all, so the answer can only come from the store.
  op.insert("b.example", "NS", "ns.b.example.");
  EXPECT_TRUE(live.has_zones());
  EXPECT_FALSE(live.failure().has_value());
  live.end();
}

TEST_F(LiveViewTest, LockedStoreIsAFailureNotAnEmptyAnswer) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("example", "A", "192.0.2.1");
  db::Connection conn = open(path);
  // Without a busy timeout SQLite reports the lock at once and does not retry, which keeps the
  // test quick.
  sqlite3_busy_timeout(conn.get(), 0);
  LiveView live;
  live.attach(&conn);

  op.exec("BEGIN EXCLUSIVE");
  // Null is also the answer for a name without rows; only failure() tells the two apart.
  EXPECT_EQ(live.records("example"), nullptr);
  ASSERT_TRUE(live.failure().has_value());
  EXPECT_TRUE(is_busy(*live.failure()));
  // It stays failed until the transaction ends, whatever is asked.
  EXPECT_FALSE(live.exists("example"));
  EXPECT_TRUE(live.failure().has_value());
  // The lock is still held here: end() drops the recorded failure without needing the store to be
  // readable again.
  live.end();
  EXPECT_FALSE(live.failure().has_value());

  op.exec("COMMIT");
  EXPECT_NE(live.records("example"), nullptr);
  EXPECT_FALSE(live.failure().has_value());
  live.end();

  // No connection at all is a failure too.
  LiveView detached;
  EXPECT_EQ(detached.records("example"), nullptr);
  EXPECT_TRUE(detached.failure().has_value());
}

// The file never gets the table. That counts as a successful read of nothing, so even the root,
// which exists in a store with rows, does not exist here.
TEST_F(LiveViewTest, MissingTableReadsAsAStoreWithoutRows) {
  const std::string path = dir_.file("empty.db");
  db::Connection conn = open(path);
  LiveView live;
  live.attach(&conn);
  EXPECT_EQ(live.records("example"), nullptr);
  EXPECT_FALSE(live.exists(""));
  EXPECT_FALSE(live.has_zones());
  EXPECT_EQ(live.closest_zone("www.example"), nullptr);
  EXPECT_FALSE(live.failure().has_value());
  live.end();
}

// The pipeline reads both through one interface: every decision from the live view is the one
// from a snapshot of the same rows, byte for byte.
TEST_F(LiveViewTest, DecisionsFromTheLiveViewAreTheSnapshots) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("ex", "SOA", "ns.ex. admin.ex. 1 2 3 4 60");
  op.insert("ex", "NS", "ns.ex");
  op.insert("www.ex", "A", "192.0.2.1");
  op.insert("alias.ex", "CNAME", "www.ex");
  op.insert("gone-alias.ex", "CNAME", "gone.ex");
  op.insert("away.ex", "CNAME", "www.other.test");
  op.insert("bad.ex", "A", "1.2.x.3.4");
  op.insert("a.b.ex", "TXT", "\"below an empty non-terminal\"");
  op.insert("MIX.ex", "TXT", "\"a\"");
  op.insert("mix.ex", "TXT", "\"b\"");
  op.insert("dotted.test.", "NS", "ns.dotted.test.");
  op.insert("host.dotted.test.", "AAAA", "2001:db8::1");
  op.insert("1.2.0.192.in-addr.arpa", "PTR", "www.ex");
  const auto snap = snapshot_of(path);
  db::Connection conn = open(path);
  LiveView live;
  live.attach(&conn);

  struct Case {
    std::string name;
    std::uint16_t type;
    bool authoritative;
  };
  // nothere.ex and away.ex appear with authoritative both on and off, so that the setting's effect
  // on a missing name and on an alias leading out of the zone is compared too.
  const Case cases[] = {
      {"www.ex", kTypeA, true},
      {"www.ex", kTypeAaaa, true},
      {"nothere.ex", kTypeA, true},
      {"nothere.ex", kTypeA, false},
      {"b.ex", kTypeA, true},
      {"x.a.b.ex", kTypeTxt, true},
      {"alias.ex", kTypeA, true},
      {"alias.ex", kTypeAaaa, true},
      {"gone-alias.ex", kTypeA, true},
      {"away.ex", kTypeA, true},
      {"away.ex", kTypeA, false},
      {"bad.ex", kTypeA, true},
      {"mix.ex", kTypeTxt, true},
      {"mix.ex", kTypeAny, true},
      {"ex", kTypeSoa, true},
      {"host.dotted.test", kTypeAaaa, true},
      {"nope.dotted.test", kTypeA, true},
      {"1.2.0.192.in-addr.arpa", kTypePtr, true},
      {"example.net", kTypeA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.type) + (c.authoritative ? " auth" : ""));
    // Both transports are tried because the room for a reply differs between them.
    for (const Transport t : {Transport::Udp, Transport::Tcp}) {
      // Built anew for each transport, so that nothing cached in one round reaches the next.
      ServerContext ctx;
      ctx.config.authoritative = c.authoritative;
      ctx.config.forwarders = {parse_socket_addr("127.0.0.1:1").value()};
      ctx.cache = DnsCache::create();
      const test::ParsedQuery q(test_query(c.name, c.type), 1232, true);
      const Decision want = decide_from_store(q, t, *snap, ctx);
      const Decision got = decide_from_store(q, t, StoreView(live), ctx);
      // Has to come before end(), which would clear the failure.
      EXPECT_FALSE(live.failure().has_value());
      live.end();
      EXPECT_EQ(got.kind, want.kind);
      EXPECT_EQ(got.reply, want.reply);
      EXPECT_EQ(got.target, want.target);
      EXPECT_EQ(got.chain.size(), want.chain.size());
    }
  }
}

// A bulk commit makes the next snapshot a long build: the reader answers live at once and the
// builder publishes the snapshot later. A commit of a few rows is patched where it is asked for.
TEST_F(LiveViewTest, ReaderAnswersLiveWhileALongBuildRuns) {
  const std::string path = make_store();
  TestDb op(path);
  op.insert("example", "NS", "ns1.example.");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  // No waiting: a call returns what is ready now. A null pointer inside a successful result tells
  // the caller to use live() instead.
  const auto wait = std::chrono::milliseconds(0);
  auto first = reader.current_or_live(wait);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);

  op.insert("one.example", "A", "192.0.2.1");
  auto patched = reader.current_or_live(wait);
  ASSERT_TRUE(patched.has_value());
  ASSERT_NE(*patched, nullptr);
  EXPECT_NE((*patched)->records("one.example"), nullptr);

  // A single transaction makes the 5,000 rows one commit; committed singly, they would be small
  // changes of the kind patched above.
  op.exec("BEGIN");
  for (int i = 0; i < 5'000; ++i)
    op.insert("bulk" + std::to_string(i) + ".example", "A", "192.0.2.9");
  op.exec("COMMIT");
  // Right after the commit, either the live view (the build is running) or, on a machine fast
  // enough to have finished it, its snapshot; never the old one.
  bool went_live = false;
  std::shared_ptr<const ZoneSnapshot> built;
  // Bounds the polling, so that a build that is never published fails the test and does not hang
  // it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!built && std::chrono::steady_clock::now() < until) {
    auto now = reader.current_or_live(wait);
    if (!now) {
      // Another reader's lock on the build: not this reader's to wait for here.
      ASSERT_TRUE(is_busy(now.error())) << now.error().display();
    } else if (*now == nullptr) {
      went_live = true;
      LiveView& live = reader.live();
      // bulk4999 is the last row of the bulk commit, so finding it shows that the live view reads
      // the new state while the snapshot is still being built.
      ASSERT_NE(live.records("bulk4999.example"), nullptr);
      EXPECT_EQ(live.closest_zone("bulk4999.example")->name, "example");
      EXPECT_FALSE(live.failure().has_value());
      // Each round ends its read, so the next one starts afresh and none stays open during the
      // sleep.
      live.end();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      built = *now;
    }
  }
  EXPECT_TRUE(went_live);
  ASSERT_NE(built, nullptr);
  EXPECT_NE(built->records("bulk4999.example"), nullptr);
  // The NS row, one.example and the 5,000 bulk rows: 1 + 1 + 5,000 = 5,002.
  EXPECT_EQ(built->row_count(), 5'002u);
}

}  // namespace
}  // namespace orvik
