// Readers of one store: what they read from a file, live edits, replaced files, locks, the health
// lines and the change journal.
#include "db/reader.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

#include "db/schema.hpp"
#include "log/log.hpp"

namespace orvik {
namespace {

using namespace test;

// ---------------------------------------------------------------------------------------------
// Readers of one store: live edits, replaced files, locks, and the health lines.

class StoreReaderTest : public ZoneStoreTest {
 protected:
  // Routes log output at warn and above into log_, so a test can read back which health lines the
  // readers wrote. This must run before a reader is used, since health_lines() looks nowhere else.
  void SetUp() override {
    // The sink keeps a reference to log_, not a copy, so log_ has to outlive its use as the
    // logger's target. TearDown puts a null sink in its place before the fixture's members are
    // destroyed.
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
    // An error is recorded as a non-fatal failure and an empty snapshot is returned in its place.
    // Callers may therefore dereference the result without a null check: the expectations that
    // follow fail on missing rows and do not crash. Tests that expect an error call current()
    // themselves.
    auto snapshot = reader.current(wait);
    if (!snapshot) {
      ADD_FAILURE() << snapshot.error().display();
      return ZoneSnapshot::from_rows({});
    }
    return *snapshot;
  }

  // A name without rows has a null record list, which counts as 0 here. Tests that care about the
  // null itself ask records() directly.
  static std::size_t count(const ZoneSnapshot& snapshot, std::string_view name) {
    const auto* records = snapshot.records(name);
    return records != nullptr ? records->size() : 0;
  }

  // The health lines written since the last call, each without its time stamp.
  std::vector<std::string> health_lines() {
    // Keeps what follows the first "] ", so "[stamp] Zone store readable again" becomes "Zone
    // store readable again"; a line without that mark is dropped. The text is read from log_
    // without the sink's lock, so call this when no other thread can be logging, as the threaded
    // tests do after their joins.
    std::vector<std::string> out;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      const auto close = line.find("] ");
      if (close != std::string::npos) out.push_back(line.substr(close + 2));
    }
    // Emptying the buffer is what makes the next call report new lines alone. Without it a
    // recovery line would be compared together with the fault line before it.
    log_.str("");
    return out;
  }

  // A database with one row for `name`, made next to the store and renamed over it.
  void replace_with_db(const std::string& path, std::string_view name) {
    // The new database is built completely under another name, and one rename then puts it at the
    // store's path, so a reader finds either the old file or the finished new one. Connections
    // opened before the rename stay on the old file, and the reader has to notice that the path
    // now names a different one.
    const std::string tmp = dir_.file("replacement.db");
    {
      // The inner scope ends the connection before the rename, so no connection of this helper is
      // open on the file while it changes its name.
      TestDb db(tmp);
      db.exec(std::string(kStoredSchema));
      db.insert(name, "A", "192.0.2.99");
    }
    fs::rename(tmp, path);
  }

  // An upper bound for reads that are meant to succeed, not a delay. Many tests pass 0 instead,
  // which shows that a change is picked up by the very next call without waiting.
  static constexpr std::chrono::milliseconds kWait{5000};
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
  op.insert("a.com.example", "SOA", "ns.a.com.example. host.a.com.example. 1 2 3 4 5");
  for (StoreReader* reader : {&first, &second}) {
    const auto after = read(*reader, std::chrono::milliseconds(0));
    EXPECT_EQ(count(*after, "example.com"), 2u);
    EXPECT_TRUE(after->exists("com.example"));
    ASSERT_EQ(after->zones().size(), 1u);
    EXPECT_EQ(after->zones()[0].name, "a.com.example");
  }
  // The old snapshot is a value: it keeps what it held.
  EXPECT_EQ(count(*before, "example.com"), 1u);

  op.exec("DELETE FROM dns_records");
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
  // init_db writes six rows owned by the name it is given. The same number comes back below for
  // example.org after the file was made anew.
  ASSERT_EQ(count(*read(first), "example.com"), 6u);
  ASSERT_EQ(count(*read(second), "example.com"), 6u);

  // On POSIX systems an unlinked file lives on through the connections that hold it open. A reader
  // that asked nothing but its own connection would go on serving the six old rows.
  fs::remove(path);
  for (StoreReader* reader : {&first, &second}) {
    const auto snapshot = read(*reader, std::chrono::milliseconds(0));
    EXPECT_EQ(snapshot->records("example.com"), nullptr);
    EXPECT_TRUE(snapshot->zones().empty());
    EXPECT_FALSE(snapshot->exists(""));
  }
  EXPECT_TRUE(fs::exists(path));
  // The file made anew is a database without a single object. No dns_records table means no
  // journal either: the readers add nothing to a database that has no table to watch.
  EXPECT_TRUE(TestDb(path).rows("SELECT name FROM sqlite_master").empty());

  // The new file is watched like the old one.
  ASSERT_TRUE(init_db(path, "example.org", "192.0.2.2").has_value());
  EXPECT_EQ(count(*read(first), "example.org"), 6u);
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, FileRenamedOverTheStoreIsRead) {
  const std::string path = make_db();
  // The temporary connection closes at the end of the statement, so the reader is the one left
  // holding the old file when the rename comes.
  TestDb(path).insert("old.test", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  ASSERT_EQ(count(*read(reader), "old.test"), 1u);

  replace_with_db(path, "new.test");
  // With a wait of 0 the change of file has to be found by this call itself; the connection opened
  // before the rename would still answer with old.test.
  const auto snapshot = read(reader, std::chrono::milliseconds(0));
  EXPECT_EQ(count(*snapshot, "old.test"), 0u);
  EXPECT_EQ(count(*snapshot, "new.test"), 1u);
  // A reader that joins later reads the same file.
  StoreReader late(store);
  EXPECT_EQ(count(*read(late), "new.test"), 1u);
}

// A new directory put in place of the store's: the path names another file, though neither the
// file nor its name was touched.
TEST_F(StoreReaderTest, DirectoryOfTheStoreSwappedForAnotherIsRead) {
  fs::create_directories(dir_.file("zones"));
  const std::string path = make_db("zones/zone.db");
  TestDb(path).insert("old.test", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  // Reads enough to be past the reader's own first writes, so that the next one is a quiet one.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(count(*read(reader), "old.test"), 1u);

  fs::create_directories(dir_.file("next"));
  {
    TestDb db(dir_.file("next/zone.db"));
    db.exec(std::string(kStoredSchema));
    db.insert("new.test", "A", "192.0.2.2");
  }
  // The old directory has to go first, because a directory cannot be renamed over one that is not
  // empty. The path string never changes, so comparing it tells the reader nothing; what it leads
  // to has to be looked at.
  fs::rename(dir_.file("zones"), dir_.file("previous"));
  fs::rename(dir_.file("next"), dir_.file("zones"));
  const auto snapshot = read(reader, std::chrono::milliseconds(0));
  EXPECT_EQ(count(*snapshot, "old.test"), 0u);
  EXPECT_EQ(count(*snapshot, "new.test"), 1u);

  // What is watched now is the new directory, not the one moved away: a file renamed over the
  // store in it is seen too.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(count(*read(reader), "new.test"), 1u);
  // The replacement is built one level up, in the test's own directory, and is then moved into the
  // new zones directory, so the change shows there as a rename over zone.db.
  replace_with_db(path, "newest.test");
  const auto replaced = read(reader, std::chrono::milliseconds(0));
  EXPECT_EQ(count(*replaced, "new.test"), 0u);
  EXPECT_EQ(count(*replaced, "newest.test"), 1u);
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
  // The block is long enough to cover SQLite's whole file header and does not begin with its
  // signature, which gives SQLITE_NOTADB. An empty file would not do: SQLite takes that for a new,
  // empty database.
  write_file(garbage, std::string(4096, 'x'));
  fs::rename(garbage, path);
  std::string display;
  // Three passes over two readers make six failing calls. The log line is written once, while
  // display holds the text of the last call, so the comparison below also requires the first and
  // last messages to be the same.
  for (int i = 0; i < 3; ++i) {
    for (StoreReader* reader : {&first, &second}) {
      const auto broken = reader->current(std::chrono::milliseconds(0));
      ASSERT_FALSE(broken.has_value());
      ASSERT_NE(broken.error().db_failure(), nullptr);
      EXPECT_EQ(broken.error().db_failure()->code, SQLITE_NOTADB);
      // A busy error tells the caller that trying again may help. A file that is no database stays
      // one until it is replaced, so it must not be reported as busy.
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
  // Recovery is logged once as well, though both readers had failed and both read again. The fault
  // is thus tracked for the store they share and not for each reader.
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
  // Outside WAL mode an exclusive transaction shuts out readers too. The TXT row is already
  // committed, so the reader's snapshot is known to be stale and cannot be handed out in place of
  // a read.
  op.exec("BEGIN EXCLUSIVE");
  op.insert("example.com", "AAAA", "2001:db8::1");
  const auto at_once = reader.current(std::chrono::milliseconds(0));
  ASSERT_FALSE(at_once.has_value());
  EXPECT_TRUE(is_busy(at_once.error()));
  // A caller that would not wait retries elsewhere: no fault yet.
  EXPECT_TRUE(health_lines().empty());

  // The same lock and the same busy error, but this caller was willing to wait 300 ms and still
  // got nothing. That is what turns the lock into a fault and writes the health line.
  const auto waited = reader.current(std::chrono::milliseconds(300));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(is_busy(waited.error()));
  EXPECT_EQ(health_lines(),
            std::vector<std::string>{"Zone store read failed: " + waited.error().display()});

  op.exec("COMMIT");
  // Three rows: the A row read at the start, the TXT row committed before the lock, and the AAAA
  // row that this COMMIT made visible. The first good read after the logged fault also writes the
  // recovery line.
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
  // The raw pointers are compared, so this asks for the very same object and not for equal rows.
  // The call had to answer without taking the read lock that the exclusive transaction denies.
  EXPECT_EQ(during->get(), before->get());
  op.exec("ROLLBACK");
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, WaitingReaderSeesTheCommitThatEndsTheLock) {
  const std::string path = make_db();
  TestDb op(path);
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  // The lock is taken before the thread starts and before the reader's first call, so the reader
  // has no earlier snapshot to fall back on and really has to wait.
  op.exec("BEGIN EXCLUSIVE");
  op.insert("example.com", "A", "192.0.2.1");
  // From here to the join the connection belongs to the thread alone; the main thread does not
  // touch op while it waits. The 200 ms are far below kWait, so the commit comes well within the
  // reader's limit.
  std::thread writer([&op] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    op.exec("COMMIT");
  });
  const auto snapshot = reader.current(kWait);
  // The join must come before the assertion. ASSERT_TRUE returns from the test when it fails, and
  // destroying a thread that is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(count(**snapshot, "example.com"), 1u);
}

TEST_F(StoreReaderTest, TableCreatedAndDroppedWhileReading) {
  const std::string path = make_db("late.db", "CREATE TABLE other (x)");
  TestDb op(path);
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  // A database without a dns_records table reads as an empty store and not as an error, which is
  // why no health line is expected at the end.
  EXPECT_FALSE(read(reader)->exists(""));

  op.exec(std::string(kStoredSchema));
  op.insert("example.com", "A", "192.0.2.1");
  EXPECT_EQ(count(*read(reader), "example.com"), 1u);

  // Dropping a table takes its indexes and triggers with it, so the table created next starts
  // without those the reader had added to the first. The new one also comes from the other schema,
  // and its rows must be seen all the same.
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
  const Case cases[] = {
      {"URI of the file", "file:" + file + "?mode=rw", 1},
      {"private in-memory database", ":memory:", 0},
      {"private temporary database", "", 0},
  };
  // An in-memory or temporary database is private to the connection that opens it, so the row op
  // wrote to the file cannot show up there and the count is 0. The read is repeated because the
  // second call has to decide whether its snapshot is still current, here without a file at the
  // path to look at.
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

// The directory is missing, so SQLite cannot create the file as it does for a path that merely
// lacks one. The error is returned by current() and not by open_zone_store, which means the file
// is opened no earlier than the first read.
TEST_F(StoreReaderTest, UnopenablePathIsAnError) {
  StoreReader reader(open_zone_store(dir_.file("missing/zone.db")));
  for (int i = 0; i < 2; ++i) {
    const auto snapshot = reader.current(std::chrono::milliseconds(0));
    ASSERT_FALSE(snapshot.has_value());
    ASSERT_NE(snapshot.error().db_failure(), nullptr);
    EXPECT_EQ(snapshot.error().db_failure()->code, SQLITE_CANTOPEN);
  }
  // Two failed calls give one line. Unlike a busy store, this fault is logged even though the
  // caller would not wait, since waiting could not have cured it.
  ASSERT_EQ(health_lines().size(), 1u);
}

// One rebuild serves every reader: the readers' snapshots after a commit are one object.
bool one_snapshot(const std::vector<std::shared_ptr<const ZoneSnapshot>>& snapshots) {
  // Shared pointers compare by address, so two separate builds with equal rows do not pass. An
  // empty list does pass, which is why the number of snapshots is a separate check.
  return std::all_of(snapshots.begin(), snapshots.end(),
                     [&](const auto& s) { return s == snapshots.front(); });
}

// Every reader's next call, one after another.
std::vector<std::shared_ptr<const ZoneSnapshot>> read_each(std::vector<StoreReader>& readers,
                                                           std::chrono::milliseconds wait) {
  // The readers run in turn on one thread, so the first to meet a commit brings in the new
  // snapshot and the ones after it should be handed the same object. A reader that fails is
  // recorded and left out, so the result may be shorter than the input and its positions need not
  // match the readers.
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
// SQLite keeps WAL mode in the database file itself, so setting it through the operator's
// connection is enough for the readers' connections to find it.
constexpr JournalMode kJournalModes[] = {
    {"rollback journal", "PRAGMA journal_mode = DELETE", false},
    {"write-ahead log", "PRAGMA journal_mode = WAL", true},
};

TEST_F(StoreReaderTest, EightReadersOnThreadsShareOneRebuildPerCommit) {
  constexpr std::size_t kReaders = 8;
  int n = 0;
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.why);
    // Each mode gets a file of its own, so the mode and the rows of one run do not carry over into
    // the next.
    const std::string path = make_db("threads" + std::to_string(n++) + ".db");
    TestDb op(path);
    op.exec(std::string(mode.pragma));
    // In rollback mode a commit cannot finish while a reader holds its shared lock. The operator
    // therefore waits for such locks and does not fail at the first one.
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
      // Sized before the threads start: each thread writes its own element and the vector never
      // grows, so no lock is needed around it.
      std::vector<std::shared_ptr<const ZoneSnapshot>> after(kReaders);
      // The latch holds each thread until the eighth arrives, so their calls overlap and compete
      // for the rebuild. Started one by one, the first could finish before the last had begun.
      std::latch start(static_cast<std::ptrdiff_t>(kReaders));
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          after[i] = read(readers[i]);
        });
      }
      // The joins make the threads' writes to after, and whatever they logged, visible to the
      // checks that follow.
      for (auto& t : threads) t.join();
      EXPECT_TRUE(one_snapshot(after)) << "round " << round;
      // before still holds the old snapshot, so its address cannot be used again for the new one,
      // and unequal pointers do mean a new object.
      EXPECT_NE(after.front(), before.front());
      // One A row plus one TXT row for each round so far: 2 after round 1 and 4 after round 3.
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
    // This is the first commit after the change of mode. In WAL mode it goes to the log and not
    // into the main file, so a reader that watched the main file's header alone would miss it.
    op.insert("example.com", "AAAA", "2001:db8::1");
    const auto switched = read_each(readers, std::chrono::milliseconds(0));
    ASSERT_EQ(switched.size(), 3u);
    EXPECT_TRUE(one_snapshot(switched));
    EXPECT_EQ(count(*switched.front(), "example.com"), 2u);
    EXPECT_EQ(count(*first.front(), "example.com"), 1u);

    // A checkpoint copies the log into the file and empties it (SQLite may count that as a
    // change); the next commit starts the log anew.
    op.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // In rollback mode the checkpoint does nothing, and the same checks hold. Whether or not it
    // leads to a new build, the readers must agree on one snapshot, and the two rows must be
    // unchanged.
    const auto checkpointed = read_each(readers, std::chrono::milliseconds(0));
    EXPECT_TRUE(one_snapshot(checkpointed));
    EXPECT_EQ(count(*checkpointed.front(), "example.com"), 2u);
    op.exec("DELETE FROM dns_records WHERE record_type = 'A'");
    for (const auto& s : read_each(readers, std::chrono::milliseconds(0))) {
      EXPECT_EQ(count(*s, "example.com"), 1u);
    }

    // Left out in rollback mode, where the open read's shared lock would keep op's insert waiting
    // until its lock wait ran out.
    if (mode.writes_beside_readers) {
      // Another connection's open read does not hide later commits from the readers.
      TestDb other(path);
      other.exec("BEGIN");
      // BEGIN takes no lock by itself; this query is what opens the read and fixes the state that
      // other sees. The one row left is the AAAA row, since the A row was deleted above.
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
  // Each of the four connections still points to the old file. The first reader to notice the
  // rename builds from the new file, and the other three have to leave the old file too and arrive
  // at that same build.
  const auto renamed = read_each(readers, std::chrono::milliseconds(0));
  ASSERT_EQ(renamed.size(), 4u);
  EXPECT_TRUE(one_snapshot(renamed));
  EXPECT_EQ(count(*renamed.front(), "old.test"), 0u);
  EXPECT_EQ(count(*renamed.front(), "new.test"), 1u);
  // The snapshot taken before the rename owns its data, so it still answers for old.test although
  // the file behind it is no longer at the path.
  EXPECT_EQ(count(*held.front(), "old.test"), 1u);

  // The new file's commits are seen, again with one rebuild.
  TestDb(path).insert("new.test", "AAAA", "2001:db8::2");
  const auto edited = read_each(readers, std::chrono::milliseconds(0));
  ASSERT_EQ(edited.size(), 4u);
  EXPECT_TRUE(one_snapshot(edited));
  EXPECT_NE(edited.front(), renamed.front());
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
  // One slot for each thread, written by that thread alone. The vector keeps its size, so the
  // slots need no lock.
  std::vector<std::size_t> last_seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread makes a reader of its own, and the store is what they share.
      StoreReader reader(store);
      // Half the readers never wait, so some of them meet a rebuild in progress.
      const auto wait = t % 2 == 0 ? std::chrono::milliseconds(0) : kWait;
      // The bound keeps a thread from running on without end should done never be set; normally
      // the flag ends the loop once the operator has written its rows.
      for (int i = 0; i < 100'000 && !done.load(); ++i) {
        auto snapshot = reader.current(wait);
        if (!snapshot) {
          // Busy is an expected answer here, both from a lock and from a rebuild that another
          // thread has under way. Other kinds of error count against the test.
          if (!is_busy(snapshot.error())) ++other_errors;
          continue;
        }
        // The operator only adds rows, so the count a single reader sees may stand still or grow.
        // A smaller number would mean that it was handed an older snapshot than before.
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
      // The pause spreads the 40 commits out, so the readers meet the store in states between
      // empty and full.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(other_errors.load(), 0);
  StoreReader reader(store);
  EXPECT_EQ(count(*read(reader), "many.test"), static_cast<std::size_t>(kRows));
  EXPECT_TRUE(health_lines().empty());
}

// ---------------------------------------------------------------------------------------------
// What a reader reads from a file

// What a reader of its own reads from the file now.
std::shared_ptr<const ZoneSnapshot> snapshot_of(const std::string& path) {
  // Each call opens a store of its own, so nothing built by an earlier call can hide what the file
  // holds now. The snapshot is shared and stays valid after the reader is gone.
  StoreReader reader(open_zone_store(path));
  auto snapshot = reader.current(std::chrono::milliseconds(5000));
  if (!snapshot) {
    ADD_FAILURE() << snapshot.error().display();
    return ZoneSnapshot::from_rows({});
  }
  return *snapshot;
}

// The rows of a name, matched without ASCII case.
std::vector<Record> records_of(const std::string& path, const std::string& name) {
  // The snapshot needs a name here because records points into it; the rows are copied out before
  // it is released. records() looks for the key as given, so the folding of letter case has to
  // happen first.
  const auto snapshot = snapshot_of(path);
  const auto* records = snapshot->records(fold_name(name));
  return records != nullptr ? *records : std::vector<Record>{};
}

std::vector<ZoneInfo> zones_of(const std::string& path) {
  // The list is copied into the return value before the temporary snapshot is released at the end
  // of the statement.
  return snapshot_of(path)->zones();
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
  // Written with its final dot: the same owner, its rows after those of the other spelling.
  db.insert("example.com.", "A", "192.0.2.4");

  const std::vector<Record> expected = {
      {"192.0.2.10", 3600, "A"},          {"192.0.2.9", 3600, "A"},
      {"2001:db8::1", 3600, "AAAA"},      {"10 mx1.example.com", 3600, "MX"},
      {"20 mx2.example.com", 3600, "MX"}, {"\"hello\"", 3600, "TXT"},
      {"192.0.2.4", 3600, "A"},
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
  // Upper-case ASCII letters sort before lower-case ones, so the spellings come in the order
  // EXAMPLE.COM, Example.com, example.com. The spelling outranks the type, which is how a TXT row
  // gets in front of the A rows. The rows are not sorted again after the merge.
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
  db.exec("INSERT INTO dns_records VALUES (x'626c6f622e74657374', 'A', '192.0.2.4', 1)");

  struct Case {
    std::string_view why;
    std::string name;
    std::size_t rows;
  };
  // The dot case shows a difference between the two sides: a stored "example.com." is filed under
  // the name without its dot, but a lookup key keeps the dot it was given and so finds nothing.
  // The percent sign and the quote are compared as plain characters, not as a pattern or as SQL.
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
  // Values that are not stored as integers, and negative ones, read as 0; integers above
  // 2147483647 are cut to that number. 4294967297 shows why the bound must come before any
  // narrowing: its low 32 bits alone would give a TTL of 1. Affinity acts on writing, so '7200' is
  // an integer in the declared table and still text in the loose one, where it reads as 0.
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
    // The literal is spliced into the statement because its written form decides the storage class
    // under test: 7200, 7200.0 and '7200' arrive as three different ones.
    TestDb(path).exec("INSERT INTO dns_records VALUES ('t.test', 'A', '192.0.2.1', " + c.ttl_sql +
                      ")");
    EXPECT_EQ(records_of(path, "t.test"), (std::vector<Record>{{"192.0.2.1", c.ttl, "A"}}));
  }
  const std::string path = make_db("default.db");
  // The ttl column is not named, so the schema's default applies, which is 3600.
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
  // An unreadable field becomes empty text while the row and its other fields stay. Integer 42 is
  // kept in the declared table because its column turns it into the text "42"; an integer in the
  // loose table stays a number and reads as empty. CAST to TEXT relabels bytes without checking
  // them, which is how invalid UTF-8 gets into a text column.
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
  const Case cases[] = {
      {"empty table", make_db("empty.db")},
      {"no table", make_db("other.db", "CREATE TABLE other (x)")},
      {"no file: created empty", dir_.file("absent.db")},
  };
  // records_of and zones_of each open the path anew. For the absent file the first of them creates
  // it, and the second reads the empty database that was left there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(records_of(c.path, "example.com").empty());
    EXPECT_TRUE(zones_of(c.path).empty());
  }
  EXPECT_TRUE(fs::exists(dir_.file("absent.db")));
}

TEST_F(StoreReaderTest, UnreadableStoresAreErrors) {
  const std::string garbage = dir_.file("garbage.db");
  write_file(garbage, std::string(4096, 'x'));
  struct Case {
    std::string_view why;
    std::string path;
    int code;
  };
  // A missing table is an empty store, but a table of that name without the expected columns is an
  // error: the query for them cannot be prepared, which SQLite reports as plain SQLITE_ERROR. Each
  // case must carry SQLite's own code and must not look busy, since trying again would change
  // nothing.
  const Case cases[] = {
      {"path in a missing directory", dir_.file("missing/zone.db"), SQLITE_CANTOPEN},
      {"file that is not a database", garbage, SQLITE_NOTADB},
      {"table without the columns", make_db("odd.db", "CREATE TABLE dns_records (x)"),
       SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StoreReader reader(open_zone_store(c.path));
    const auto snapshot = reader.current(kWait);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().kind(), DnsError::Kind::Db);
    ASSERT_NE(snapshot.error().db_failure(), nullptr);
    EXPECT_EQ(snapshot.error().db_failure()->code, c.code);
    EXPECT_FALSE(is_busy(snapshot.error()));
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

  const std::vector<ZoneInfo> expected = {
      // The first SOA row in key order, served with the least TTL of the two (RFC 2181 5.2).
      {"a.test", {"ns1.a.test.", "ns2.a.test."}, "m.a.test. first 1 2 3 4 5", 60},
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
  // SQLite sorts NULL first, then numbers, then text, then BLOBs. The NULL SOA of z.test is
  // therefore its first, and the zone gets none even though a readable one follows; w.test gets
  // its text SOA because the BLOB comes after it. Without a readable SOA the TTL is 0, not that of
  // the unreadable row: y.test stores 1.
  const std::vector<ZoneInfo> expected = {
      {"w.test", {"ns.w.test."}, "ns.w.test. h.w.test. 1 2 3 4 5", 30},
      {"y.test", {"ns.y.test."}, std::nullopt, 0},
      {"z.test", {"ns1.z.test."}, std::nullopt, 0},
  };
  EXPECT_EQ(zones_of(path), expected);
}

// ---------------------------------------------------------------------------------------------
// Commits applied through the change journal

// The journal's objects in a file, as sqlite_master lists them.
std::size_t journal_objects(const std::string& path) {
  return TestDb(path)
      .rows(
          "SELECT name FROM sqlite_master WHERE name IN ('dns_records_changes', "
          "'dns_records_changes_file', 'dns_records_by_folded_name', 'dns_records_changes_insert', "
          "'dns_records_changes_delete', 'dns_records_changes_update')")
      .size();
}

TEST_F(StoreReaderTest, CommitIsAppliedByReadingOnlyTheOwnersItChanged) {
  const std::string path = make_db();
  TestDb op(path);
  for (int i = 0; i < 200; ++i) op.insert("h" + std::to_string(i) + ".test", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  const auto before = read(reader);
  EXPECT_EQ(journal_objects(path), 6u);

  op.exec("UPDATE dns_records SET domain = 'H1.Test', ttl = 7 WHERE domain = 'h1.test'");
  op.insert("new.h2.test", "A", "192.0.2.2");
  const auto after = read(reader, std::chrono::milliseconds(0));
  ASSERT_NE(after->records("h1.test"), nullptr);
  EXPECT_EQ(after->records("h1.test")->front().ttl, 7u);
  EXPECT_EQ(count(*after, "new.h2.test"), 1u);
  EXPECT_TRUE(after->exists("h2.test"));
  EXPECT_EQ(after->row_count(), 201u);
  // Patched, not read again: most owners are the very objects the snapshot before held.
  std::size_t shared = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "h" + std::to_string(i) + ".test";
    if (before->records(name) == after->records(name)) ++shared;
  }
  EXPECT_GT(shared, 150u);
  EXPECT_EQ(before->records("h1.test")->front().ttl, 3600u);
  EXPECT_TRUE(health_lines().empty());
}

// What each new snapshot changed is told before any reader can take it: the owners a patch
// read again, or everything for a whole read and for NS rows added or removed.
TEST_F(StoreReaderTest, EachNewSnapshotTellsWhatItChangedBeforeItIsPublished) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("ex", "NS", "ns.ex");
  op.insert("www.ex", "A", "192.0.2.1");
  op.insert("keep.ex", "A", "192.0.2.2");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  StoreReader other(store);
  std::vector<StoreChange> told;
  follow_changes(*store, [&](const StoreChange& change) {
    // Not yet what the reader holds.
    EXPECT_NE(reader.last() ? reader.last()->id() : 0, change.snapshot_id);
    told.push_back(change);
  });
  const auto first = read(reader);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told.back().everything) << "a whole read";
  EXPECT_EQ(told.back().snapshot_id, first->id());

  struct Case {
    std::string_view why;
    std::string sql;
    bool everything;
    std::vector<std::string> owners;
  };
  const Case cases[] = {
      {"an edit",
       "UPDATE dns_records SET value = '192.0.2.9' WHERE domain = 'www.ex'",
       false,
       {"www.ex"}},
      {"a removal", "DELETE FROM dns_records WHERE domain = 'www.ex'", false, {"www.ex"}},
      {"a new owner, spelt with a final dot",
       "INSERT INTO dns_records VALUES ('New.Ex.', 'A', '192.0.2.3', 60)",
       false,
       {"new.ex"}},
      {"a zone made", "INSERT INTO dns_records VALUES ('sub.ex', 'NS', 'ns.sub.ex', 60)", true, {}},
      {"a zone gone", "DELETE FROM dns_records WHERE domain = 'sub.ex'", true, {}},
      {"an NS row edited", "UPDATE dns_records SET value = 'ns2.ex' WHERE domain = 'ex'", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    told.clear();
    op.exec(c.sql);
    const auto after = read(reader);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.back().snapshot_id, after->id());
    EXPECT_EQ(told.back().everything, c.everything);
    EXPECT_EQ(told.back().owners, c.owners);
    // The other reader takes that snapshot, told already.
    EXPECT_EQ(read(other, std::chrono::milliseconds(0)), after);
    EXPECT_EQ(told.size(), 1u);
  }
  // Nothing changed: nothing new to tell.
  told.clear();
  (void)read(reader);
  EXPECT_TRUE(told.empty());
}

TEST_F(StoreReaderTest, PatchKeysEachSpellingAsAWholeReadDoes) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("a.test.", "A", "192.0.2.1");
  // Filing an owner drops one final dot and no more, so "a.test." is kept under "a.test" and
  // "a.test.." under "a.test.". The two stay separate owners.
  op.insert("a.test..", "A", "192.0.2.2");
  const auto store = open_zone_store(path);
  StoreReader reader(store);
  const auto whole = read(reader);
  op.exec("UPDATE dns_records SET ttl = 9 WHERE domain = 'a.test..'");
  op.exec("UPDATE dns_records SET ttl = 8 WHERE domain = 'a.test.'");
  const auto patched = read(reader, std::chrono::milliseconds(0));
  // A patch that dropped each dot would put both rows under "a.test" and count 2 there. The TTLs
  // checked below, 9 and 8, also show that each update reached its own owner and not its
  // neighbour.
  for (const auto& snap : {whole, patched}) {
    EXPECT_EQ(count(*snap, "a.test"), 1u);
    EXPECT_EQ(count(*snap, "a.test."), 1u);
  }
  ASSERT_NE(patched->records("a.test."), nullptr);
  EXPECT_EQ(patched->records("a.test.")->front().ttl, 9u);
  EXPECT_EQ(patched->records("a.test")->front().ttl, 8u);
}

TEST_F(StoreReaderTest, JournalTakenApartIsMadeAgainAndNoCommitIsMissed) {
  struct Case {
    std::string_view why;
    std::string_view breakage;  // run before the commit the journal may not see
  };
  const Case cases[] = {
      {"insert trigger dropped", "DROP TRIGGER dns_records_changes_insert"},
      {"journal table dropped", "DROP TABLE dns_records_changes"},
      {"journal emptied", "DELETE FROM dns_records_changes"},
      {"index dropped", "DROP INDEX dns_records_by_folded_name"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = make_db("broken" + std::to_string(n++) + ".db");
    TestDb op(path);
    op.insert("a.test", "A", "192.0.2.1");
    StoreReader reader(open_zone_store(path));
    ASSERT_EQ(count(*read(reader), "a.test"), 1u);
    ASSERT_EQ(journal_objects(path), 6u);

    op.exec(std::string(c.breakage));
    // With the table gone, a row cannot be written until the journal is back: skip that one.
    if (c.breakage.starts_with("DROP TABLE")) {
      EXPECT_EQ(count(*read(reader), "a.test"), 1u);
    } else {
      op.insert("b.test", "A", "192.0.2.2");
      EXPECT_EQ(count(*read(reader), "b.test"), 1u);
    }
    EXPECT_EQ(journal_objects(path), 6u);
    // A connection that dropped a table knows of no other made since until it reads the schema
    // again, so the next commit comes from another.
    TestDb(path).insert("c.test", "A", "192.0.2.3");
    const auto later = read(reader);
    EXPECT_EQ(count(*later, "a.test"), 1u);
    EXPECT_EQ(count(*later, "c.test"), 1u);
  }
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, FirstReadOfALargeStoreServesBeforeItMakesTheJournal) {
  struct Case {
    std::string_view why;
    std::string_view between;  // run by an operator after the first read, before the journal
    bool writer_holds_lock;    // the write lock is taken when the journal would be made
    bool wal = false;          // the file in WAL mode, where commits leave the header alone
  };
  const Case cases[] = {
      {"nothing in between", "", false},
      {"a commit in between", "INSERT INTO dns_records VALUES ('mid.test', 'A', '192.0.2.7', 60)",
       false},
      {"a writer at work", "", true},
      {"nothing in between, WAL", "", false, true},
      {"a commit in between, WAL",
       "INSERT INTO dns_records VALUES ('mid.test', 'A', '192.0.2.7', 60)", false, true},
  };
  // Large enough for the journal to wait: rows with a long text value each.
  const std::string filler(2000, 'x');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = make_db("large" + std::to_string(n++) + ".db");
    TestDb op(path);
    if (c.wal) op.exec("PRAGMA journal_mode = WAL");
    op.exec("BEGIN");
    for (int i = 0; i < 2500; ++i) op.insert("h" + std::to_string(i) + ".test", "TXT", filler);
    op.exec("COMMIT");
    ASSERT_TRUE(journal_waits_for_first_read(path));

    const auto store = open_zone_store(path);
    StoreReader first(store);
    first.defer_journal();
    const auto served = read(first);
    EXPECT_EQ(served->row_count(), 2500u);
    EXPECT_EQ(journal_objects(path), 0u);

    if (!c.between.empty()) op.exec(std::string(c.between));
    if (c.writer_holds_lock) op.exec("BEGIN IMMEDIATE");
    const auto made = first.finish_journal();
    EXPECT_EQ(made.has_value(), !c.writer_holds_lock);
    if (c.writer_holds_lock) {
      EXPECT_TRUE(is_busy(made.error()));
      op.exec("COMMIT");
    }
    EXPECT_EQ(journal_objects(path), c.writer_holds_lock ? 0u : 6u);

    // Every commit is seen by another reader, whichever snapshot the journal started from.
    StoreReader other(store);
    op.insert("after.test", "A", "192.0.2.8");
    const auto later = read(other);
    EXPECT_EQ(count(*later, "after.test"), 1u);
    EXPECT_EQ(count(*later, "mid.test"), c.between.empty() ? 0u : 1u);
    EXPECT_EQ(journal_objects(path), 6u);
    // Only where nothing came in between is the served snapshot where the journal starts: then
    // the commit is a patch, which keeps the other owners' rows as they were.
    const bool patched = served->records("h1.test") == later->records("h1.test");
    EXPECT_EQ(patched, c.between.empty() && !c.writer_holds_lock);
  }
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, FirstReadOfASmallStoreMakesTheJournalFirst) {
  const std::string path = make_db();
  TestDb(path).insert("a.test", "A", "192.0.2.1");
  ASSERT_FALSE(journal_waits_for_first_read(path));
  StoreReader reader(open_zone_store(path));
  reader.defer_journal();
  EXPECT_EQ(count(*read(reader), "a.test"), 1u);
  EXPECT_EQ(journal_objects(path), 6u);
  EXPECT_TRUE(reader.finish_journal().has_value());
}

TEST_F(StoreReaderTest, FileRenamedOverTheStoreGetsItsJournal) {
  const std::string path = make_db();
  TestDb(path).insert("old.test", "A", "192.0.2.1");
  StoreReader reader(open_zone_store(path));
  ASSERT_EQ(count(*read(reader), "old.test"), 1u);
  replace_with_db(path, "new.test");
  ASSERT_EQ(journal_objects(path), 0u);
  EXPECT_EQ(count(*read(reader), "new.test"), 1u);
  EXPECT_EQ(journal_objects(path), 6u);
  TestDb(path).insert("more.test", "A", "192.0.2.2");
  EXPECT_EQ(count(*read(reader), "more.test"), 1u);
}

TEST_F(StoreReaderTest, TableRenamedAwayLeavesTheJournalToTheNewTable) {
  struct Case {
    std::string_view why;
    std::string old_name;  // what dns_records is renamed to before a new one is made
  };
  const Case cases[] = {
      {"renamed to another name", "old_records"},
      {"renamed to a name in capitals", "OLD"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = make_db("renamed" + std::to_string(n++) + ".db");
    TestDb op(path);
    op.insert("a.test", "A", "192.0.2.1");
    StoreReader reader(open_zone_store(path));
    ASSERT_EQ(count(*read(reader), "a.test"), 1u);
    ASSERT_EQ(journal_objects(path), 6u);

    op.exec("ALTER TABLE dns_records RENAME TO " + c.old_name + "; " + kStoredSchema);
    op.insert("b.test", "A", "192.0.2.2");
    const auto after = read(reader);
    EXPECT_EQ(count(*after, "a.test"), 0u);
    EXPECT_EQ(count(*after, "b.test"), 1u);
    // Every trigger and the index on the new table, none left on the old one.
    EXPECT_EQ(op.rows("SELECT type, tbl_name FROM sqlite_master WHERE type IN ('index', "
                      "'trigger') ORDER BY name"),
              (std::vector<std::string>{"index | dns_records", "trigger | dns_records",
                                        "trigger | dns_records", "trigger | dns_records"}));
    // Later edits go through the journal again, on either connection's side of the schema change.
    TestDb(path).insert("c.test", "A", "192.0.2.3");
    op.exec("DELETE FROM dns_records WHERE domain = 'b.test'");
    const auto later = read(reader);
    EXPECT_EQ(count(*later, "b.test"), 0u);
    EXPECT_EQ(count(*later, "c.test"), 1u);
    // The old table's rows are nobody's journal entries.
    op.exec("INSERT INTO " + c.old_name + " VALUES ('d.test', 'A', '192.0.2.4', 60)");
    EXPECT_EQ(count(*read(reader), "d.test"), 0u);
  }
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, FileCopiedOverTheStoreInPlaceIsReadWhole) {
  const std::string path = make_db();
  TestDb(path).insert("old.test", "A", "192.0.2.1");
  StoreReader reader(open_zone_store(path));
  ASSERT_EQ(count(*read(reader), "old.test"), 1u);
  // Another file made the same way: the same schema version, its own journal further along.
  const std::string other = make_db("other.db");
  ASSERT_TRUE(install_journal(other).has_value());
  for (int i = 0; i < 5; ++i) TestDb(other).insert("new.test", "A", "192.0.2." + std::to_string(i));
  ASSERT_EQ(TestDb(other).rows("PRAGMA schema_version"),
            TestDb(path).rows("PRAGMA schema_version"));
  const auto inode_of = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const auto inode = inode_of(path);
  {
    std::ifstream in(other, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  ASSERT_EQ(inode_of(path), inode);
  const auto copied = read(reader);
  EXPECT_EQ(count(*copied, "old.test"), 0u);
  EXPECT_EQ(count(*copied, "new.test"), 5u);
  TestDb(path).insert("more.test", "A", "192.0.2.9");
  const auto later = read(reader);
  EXPECT_EQ(count(*later, "more.test"), 1u);
  EXPECT_EQ(count(*later, "old.test"), 0u);
}

TEST_F(StoreReaderTest, JournalIsPrunedAndALaggingReaderReadsEverything) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("first.test", "A", "192.0.2.1");
  // Two stores on one file, as two processes would be: each builds on its own snapshots.
  StoreReader lagging(open_zone_store(path));
  ASSERT_EQ(count(*read(lagging), "first.test"), 1u);

  // The journal already exists, made by the lagging reader's first read, so each of the 12,000
  // inserts adds an entry. The row of first.test is older than the journal and has none.
  op.exec("BEGIN");
  for (int i = 0; i < 12'000; ++i) op.insert("n" + std::to_string(i) + ".test", "A", "192.0.2.2");
  op.exec("COMMIT");
  StoreReader pruning(open_zone_store(path));
  EXPECT_EQ(read(pruning)->row_count(), 12'001u);
  op.insert("last.test", "A", "192.0.2.3");
  EXPECT_EQ(count(*read(pruning), "last.test"), 1u);
  // The entries the lagging store would patch from are gone: it reads every row instead.
  const auto kept = op.rows("SELECT count(*), min(seq) FROM dns_records_changes");
  // The batch took entries 1 to 12,000 and last.test took 12,001. What remains runs from 2001 to
  // 12,001, which is 10,001 entries; the first 2000 are gone. The lagging store stopped before
  // entry 1, so patching from what is left would lose the owners n0.test to n1999.test.
  EXPECT_EQ(kept, std::vector<std::string>{"10001 | 2001"});
  const auto caught_up = read(lagging);
  // 12,000 rows from the batch plus first.test and last.test. A patch over the gap in the journal
  // would come out 2000 short.
  EXPECT_EQ(caught_up->row_count(), 12'002u);
  EXPECT_EQ(count(*caught_up, "n11999.test"), 1u);
  EXPECT_EQ(count(*caught_up, "last.test"), 1u);
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(StoreReaderTest, ReaderLetsGoOfASnapshotANewerOneReplaced) {
  const std::string path = make_db();
  TestDb op(path);
  op.insert("a.test", "A", "192.0.2.1");
  const auto store = open_zone_store(path);
  StoreReader idle(store);
  StoreReader busy(store);
  // The weak pointer watches the snapshot without keeping it alive. The shared pointer that read()
  // returns is gone at the end of this line, so from here on the snapshot lives through the reader
  // and the store alone.
  std::weak_ptr<const ZoneSnapshot> old = read(idle);
  ASSERT_FALSE(old.expired());
  // Still the newest: kept, and the next call hands it out again without a read.
  idle.release_stale();
  EXPECT_FALSE(old.expired());

  op.insert("b.test", "A", "192.0.2.2");
  // This read makes the newer snapshot the store's current one. The idle reader made no call in
  // the meantime, so it cannot have swapped its own by itself.
  const auto newer = read(busy);
  EXPECT_FALSE(old.expired());  // the idle reader still holds it
  idle.release_stale();
  // Expiry shows that the idle reader was the last holder: neither the store nor the busy reader
  // kept the old snapshot once the newer one had replaced it.
  EXPECT_TRUE(old.expired());
  // The next call takes the newest one; nothing is read again.
  EXPECT_EQ(read(idle), newer);
}

}  // namespace
}  // namespace orvik
