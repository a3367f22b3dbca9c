#include "db/reader.hpp"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/path_watch.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/zone_check.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "rr/rrtype.hpp"

namespace orvik {

namespace {

using db::collect_rows;
using db::Connection;
using db::is_missing_table;
using db::kSelectOwner;
using db::Statement;
using db::Step;
using Clock = std::chrono::steady_clock;
using Row = ZoneSnapshot::Row;

// The key order costs nothing on a WITHOUT ROWID table and fixes the order of every owner's rows.
constexpr std::string_view kSelectAll =
    "SELECT domain, record_type, value, ttl FROM dns_records ORDER BY domain, record_type, value";
constexpr std::string_view kSelectChanges =
    "SELECT domain FROM dns_records_changes WHERE seq > ?1 AND seq <= ?2";
// The last sequence number handed out; AUTOINCREMENT never hands one out twice, even after the
// rows below it were pruned.
constexpr std::string_view kLastChange =
    "SELECT seq FROM sqlite_sequence WHERE name = 'dns_records_changes'";
constexpr std::string_view kFirstChange = "SELECT min(seq) FROM dns_records_changes";
constexpr std::string_view kPrune = "DELETE FROM dns_records_changes WHERE seq <= ?1";
// Moves with every change of any table's, index's or trigger's definition: a journal dropped or
// made again, a trigger gone, the table replaced.
constexpr std::string_view kSchemaVersion = "PRAGMA schema_version";
// The triggers and the index count only on dns_records itself: a table renamed from it takes them
// along, under the same names.
constexpr std::string_view kJournalObjects =
    "SELECT count(*), coalesce(sum(name = 'dns_records' AND type = 'table'), 0) FROM sqlite_master "
    "WHERE name IN ('dns_records', 'dns_records_changes', 'dns_records_changes_file', "
    "'dns_records_by_folded_name', 'dns_records_changes_insert', 'dns_records_changes_delete', "
    "'dns_records_changes_update') AND (type = 'table' OR lower(tbl_name) = 'dns_records')";
// Which file the journal was made in: another file copied over the store in place keeps the
// inode and may have the same schema version and sequence numbers, but not this.
constexpr std::string_view kJournalIdentity = "SELECT min(identity) FROM dns_records_changes_file";
// Changes whenever another connection commits; its values mean something only on one connection.
constexpr std::string_view kDataVersion = "PRAGMA data_version";

// Journal rows kept below what the newest snapshot applied, for readers that lag (another
// process on the same file) and for tools that read the recent changes.
constexpr std::int64_t kJournalKeep = 10'000;
// Pruned once this many more are due, at most kPruneChunk at a time: each prune is a short write.
constexpr std::int64_t kPruneStep = 1'000;
constexpr std::int64_t kPruneChunk = 5'000;

// Beyond this many journal entries a whole read costs less than reading each owner again.
std::int64_t patch_limit(std::size_t rows) {
  return 4'096 + static_cast<std::int64_t>(rows / 8);
}

// Patches up to this many journal entries are made where they are needed; larger ones, and whole
// reads, run on the builder thread while queries read live. At 1,000,000 rows a patch costs about
// 0.15 ms an entry (each changed owner copies a shard of a few hundred names): 100 entries 15 ms,
// 2,000 entries 250 ms; 32 stay within about 5 ms.
constexpr std::int64_t kShortPatch = 32;
// Whole reads of tables up to this many rows are short too (about 2.5 µs a row).
constexpr std::size_t kShortWhole = 2'000;
// How long the builder waits for another connection's lock.
constexpr std::chrono::milliseconds kBuilderWait{5000};
// How often a reader that waits for the build lock looks whether a long build took it.
constexpr std::chrono::milliseconds kLongBuildCheck{2};

// Prepared on first use and kept; a statement of a table that is not there is not kept.
Result<Statement*> prepared(Connection& conn, std::optional<Statement>& slot,
                            std::string_view sql) {
  if (!slot) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    slot.emplace(std::move(*st));
  }
  return &*slot;
}

// One integer from a one-row query; none for NULL or no row. The statement is reset.
Result<std::optional<std::int64_t>> single_integer(Connection& conn, Statement& st,
                                                   int column = 0) {
  const Step step = st.step();
  std::optional<std::int64_t> value;
  if (step == Step::Row) value = st.column_integer(column);
  if (step == Step::Error) {
    DnsError error = conn.last_error();
    st.reset();
    return fail(std::move(error));
  }
  st.reset();
  return value;
}

// Which file a connection was opened on; a rename over the path or a removal changes it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Paths that name no file of their own (a private temporary or in-memory database) or that SQLite
// resolves itself (URIs): those connections are never reopened.
bool names_plain_file(std::string_view path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// One step of a prepared "PRAGMA data_version"; the statement is reset either way.
Result<std::int64_t> step_data_version(Connection& conn, Statement& version) {
  if (version.step() != Step::Row) {
    DnsError error = conn.last_error();
    version.reset();
    return fail(std::move(error));
  }
  const std::int64_t value = version.column_integer(0).value_or(0);
  version.reset();
  return value;
}

int busy_timeout_ms(std::chrono::milliseconds wait) {
  const auto ms =
      std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max());
  return static_cast<int>(ms);
}

// A read transaction: every statement inside it sees one state of the file. Ends on every path.
class ReadTransaction {
 public:
  static Result<ReadTransaction> begin(Connection& conn) {
    if (auto begun = conn.exec("BEGIN"); !begun) return fail(std::move(begun.error()));
    return ReadTransaction(conn);
  }
  ReadTransaction(ReadTransaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction() { end(); }
  void end() noexcept {
    if (conn_ == nullptr) return;
    if (sqlite3_get_autocommit(conn_->get()) == 0) (void)conn_->exec("ROLLBACK");
    conn_ = nullptr;
  }

 private:
  explicit ReadTransaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace

// What the store's own connection read for data_version just before a snapshot's read began.
// Such values compare only on one connection, so `epoch` names the connection they came from.
struct VersionStamp {
  std::uint64_t epoch = 0;
  std::int64_t version = 0;
  friend bool operator==(const VersionStamp&, const VersionStamp&) = default;
};

// Where a snapshot stands in its file's change journal.
struct JournalPosition {
  std::int64_t schema_version = -1;
  std::int64_t seq = 0;       // the last journal entry it holds
  std::int64_t identity = 0;  // the journal's file
  bool journaled = false;     // the journal was whole when it was read
};

// Shared by every reader of one path. Readers take the newest snapshot under `newest_mutex_`,
// which guards only pointer copies; the long work (the reads and the build) runs under
// `build_mutex_`, which readers that must not block only try. `version_mutex_` guards the store's
// own connection and is held for one data_version step at a time, never across a wait or a build.
class ZoneStore {
 public:
  explicit ZoneStore(std::string path)
      : path_(std::move(path)), tracks_file_(names_plain_file(path_)) {}
  ~ZoneStore() {
    {
      std::lock_guard lock(builder_mutex_);
      builder_stopping_ = true;
    }
    builder_wake_.notify_all();
    if (builder_.joinable()) builder_.join();
  }
  ZoneStore(const ZoneStore&) = delete;
  ZoneStore& operator=(const ZoneStore&) = delete;

  struct Published {
    std::shared_ptr<const ZoneSnapshot> snapshot;
    // None when the store's connection could not vouch for it (on another file, a private
    // database, a failed step): no reader takes it then, nor builds on it.
    std::optional<VersionStamp> stamp;
    FileId file;  // the file it was read from
    JournalPosition position;
    std::uint64_t generation = 0;  // one more for every publish
  };

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::timed_mutex& build_mutex() noexcept { return build_mutex_; }

  [[nodiscard]] Published newest() const {
    std::lock_guard lock(newest_mutex_);
    return newest_;
  }
  // The generation of the newest publish, read without a lock.
  [[nodiscard]] std::uint64_t generation() const noexcept {
    return generation_.load(std::memory_order_acquire);
  }
  [[nodiscard]] bool is_newest(const ZoneSnapshot* snapshot) const {
    std::lock_guard lock(newest_mutex_);
    return newest_.snapshot.get() == snapshot;
  }

  void follow_changes(std::function<void(const StoreChange&)> f) { on_change_ = std::move(f); }
  // Tells the follower what `next` changes against `before`, the newest snapshot, before `next`
  // is published: the owners `changed`, or anything (none: a whole read). Called with the build
  // lock held, so the newest stays the one compared with.
  void tell_change(const ZoneSnapshot& next, const ZoneSnapshot* before,
                   const std::optional<std::vector<std::string>>& changed);

  // Builds run one at a time, so the latest one read the latest state. The snapshot it replaces
  // is handed back to be freed outside the locks; `p` gets its generation.
  [[nodiscard]] Published publish(Published& p) {
    std::lock_guard lock(newest_mutex_);
    p.generation = generation_.load(std::memory_order_relaxed) + 1;
    generation_.store(p.generation, std::memory_order_release);
    return std::exchange(newest_, p);
  }

  // data_version on the store's own connection now, when that connection is on `file`; none when
  // it is not, when the path names a database private to each connection, or when the step failed
  // for another reason than a lock (the caller then reads the table itself). The step never waits
  // for a lock: a lock is a busy error.
  [[nodiscard]] Result<std::optional<VersionStamp>> stamp(const FileId& file);

  // A long build is due or running: readers that may answer live do, rather than wait. Set and
  // cleared only under the build lock.
  [[nodiscard]] bool long_build() const noexcept {
    return long_build_.load(std::memory_order_acquire);
  }
  void set_long_build(bool on) noexcept { long_build_.store(on, std::memory_order_release); }
  // Has the builder thread (started on first use) bring the newest snapshot up to date.
  void request_build();

  // One line when reads start failing and one when they work again, however many readers see it.
  void note_failure(const DnsError& error) {
    metrics::store_readable(false);
    if (!failing_.exchange(true))
      log::warn(log::kDb, "Zone store read failed: {}", error.display());
  }
  void note_success() {
    if (failing_.load(std::memory_order_relaxed) && failing_.exchange(false)) {
      metrics::store_readable(true);
      log::warn(log::kDb, "Zone store readable again");
    }
  }

  // Logs what a new snapshot's build found that was not standing before: its build checked the
  // owners `changed`, or every owner (none: a whole read).
  void report_findings(const ZoneSnapshot& s,
                       const std::optional<std::vector<std::string>>& changed) {
    log_findings(changed ? findings_.owners(*changed, s.findings())
                         : findings_.whole(s.findings()));
  }

  // A whole snapshot replaced by another: once the last reader lets go of it, the memory it
  // held goes back to the system rather than staying with the allocator.
  void retire(const std::shared_ptr<const ZoneSnapshot>& whole) {
    std::lock_guard lock(newest_mutex_);
    retired_ = whole;
    trim_due_.store(true, std::memory_order_relaxed);
  }
  void trim_if_released() {
    if (!trim_due_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(newest_mutex_);
      if (!retired_.expired() || !trim_due_.exchange(false)) return;
    }
    malloc_trim(0);
  }

 private:
  bool open_version();
  void close_version() noexcept {
    version_step_.reset();  // statements first: a connection with live statements does not close
    version_conn_.reset();
  }

  const std::string path_;
  const bool tracks_file_;
  mutable std::mutex newest_mutex_;
  Published newest_;
  std::atomic<std::uint64_t> generation_{0};
  std::function<void(const StoreChange&)> on_change_;
  std::weak_ptr<const ZoneSnapshot> retired_;
  std::atomic<bool> trim_due_{false};
  std::timed_mutex build_mutex_;
  std::atomic<bool> long_build_{false};
  std::atomic<bool> failing_{false};
  FindingLog findings_;

  void run_builder();
  std::mutex builder_mutex_;
  std::condition_variable builder_wake_;
  bool build_requested_ = false;
  bool builder_stopping_ = false;
  std::thread builder_;

  std::mutex version_mutex_;
  std::optional<Connection> version_conn_;
  std::optional<Statement> version_step_;
  FileId version_file_;              // what the path named when `version_conn_` was opened
  std::uint64_t version_epoch_ = 0;  // one more for every connection opened
  bool version_shared_ = false;      // the database is one file that every connection sees
};

namespace {

bool has_ns(const std::vector<Record>* records) {
  return records != nullptr && std::any_of(records->begin(), records->end(),
                                           [](const Record& r) { return r.type == kTypeNs; });
}

}  // namespace

void ZoneStore::tell_change(const ZoneSnapshot& next, const ZoneSnapshot* before,
                            const std::optional<std::vector<std::string>>& changed) {
  if (!on_change_) return;
  StoreChange change;
  change.snapshot_id = next.id();
  change.everything = !changed || before == nullptr ||
                      std::any_of(changed->begin(), changed->end(), [&](const auto& o) {
                        return has_ns(before->records(o)) || has_ns(next.records(o));
                      });
  if (!change.everything) change.owners = *changed;
  on_change_(change);
}

void follow_changes(ZoneStore& store, std::function<void(const StoreChange&)> f) {
  store.follow_changes(std::move(f));
}

bool ZoneStore::open_version() {
  std::optional<FileId> now;
  if (tracks_file_) {
    now = file_id(path_);
    if (version_conn_ && now && *now == version_file_) return true;
  } else if (version_conn_) {
    return true;
  }
  close_version();
  auto opened = Connection::open(path_);
  if (!opened) return false;
  version_conn_.emplace(std::move(*opened));
  ++version_epoch_;
  // Readers wait for locks on their own connections, where the wait blocks nobody else.
  sqlite3_busy_timeout(version_conn_->get(), 0);
  // An in-memory or temporary database is a different one on every connection.
  const char* name = sqlite3_db_filename(version_conn_->get(), "main");
  version_shared_ = name != nullptr && *name != '\0';
  if (tracks_file_) {
    // From before the open, as the readers do: a file changed in between is opened again.
    if (!now) now = file_id(path_);
    version_file_ = now.value_or(FileId{});
  }
  auto st = version_conn_->prepare(kDataVersion);
  if (!st) {
    close_version();
    return false;
  }
  version_step_.emplace(std::move(*st));
  return true;
}

Result<std::optional<VersionStamp>> ZoneStore::stamp(const FileId& file) {
  std::lock_guard lock(version_mutex_);
  if (!open_version() || !version_shared_ || version_file_ != file) return std::nullopt;
  auto value = step_data_version(*version_conn_, *version_step_);
  if (!value) {
    if (is_busy(value.error())) return fail(std::move(value.error()));
    close_version();
    return std::nullopt;
  }
  return VersionStamp{version_epoch_, *value};
}

struct StoreReader::Impl {
  explicit Impl(std::shared_ptr<ZoneStore> s)
      : store(std::move(s)), tracks_file(names_plain_file(store->path())) {}

  // What one build made, and from what.
  struct Built {
    std::shared_ptr<const ZoneSnapshot> snapshot;
    JournalPosition position;
    bool whole = false;     // read from every row, not patched
    bool deferred = false;  // long: left to the builder thread, nothing built
    // data_version inside the read, when the missing journal was left for finish_journal().
    std::optional<std::int64_t> journal_left;
  };
  // A journal left by the read that made the snapshot of publish `generation`.
  struct LeftJournal {
    std::int64_t version = 0;
    std::uint64_t generation = 0;
  };

  // `may_go_live`: a long build is left to the builder thread, and nullptr is the answer.
  Result<std::shared_ptr<const ZoneSnapshot>> read(std::chrono::milliseconds wait,
                                                   bool may_go_live);
  Result<std::shared_ptr<const ZoneSnapshot>> refresh(std::chrono::milliseconds wait,
                                                      bool may_go_live);
  std::shared_ptr<const ZoneSnapshot> go_live() {
    live.attach(&*conn, held ? held : store->newest().snapshot);
    return nullptr;
  }
  std::optional<std::uint32_t> change_counter();
  Status ensure_open();
  Result<std::int64_t> data_version();
  Result<std::optional<VersionStamp>> stamp(Clock::time_point deadline, std::int64_t& seen);
  bool adopt(const std::optional<VersionStamp>& now, std::int64_t seen);
  // `known_rows`: how many rows the store held lately, which tells how long a whole read takes.
  Result<Built> build(const ZoneStore::Published& base, std::size_t known_rows, bool may_defer);
  Result<JournalPosition> journal_position();
  Status finish_journal();
  Result<std::vector<Row>> read_all();
  Result<std::shared_ptr<const ZoneSnapshot>> read_changes(const ZoneSnapshot& base,
                                                           std::int64_t from, std::int64_t to);
  void prune(std::int64_t applied) noexcept;
  void close() noexcept {
    // Statements first: a connection with live statements does not close.
    live.attach(nullptr);
    version.reset();
    select_all.reset();
    select_owner.reset();
    select_changes.reset();
    last_change.reset();
    first_change.reset();
    prune_changes.reset();
    schema_version.reset();
    journal_objects.reset();
    journal_identity.reset();
    conn.reset();
    last_version.reset();
    held.reset();
    held_counter.reset();
    install_tried.reset();
    left_journal.reset();
  }

  std::shared_ptr<ZoneStore> store;
  const bool tracks_file;
  std::optional<Connection> conn;
  std::optional<Statement> version;
  std::optional<Statement> select_all;
  std::optional<Statement> select_owner;
  std::optional<Statement> select_changes;
  std::optional<Statement> last_change;
  std::optional<Statement> first_change;
  std::optional<Statement> prune_changes;
  std::optional<Statement> schema_version;
  std::optional<Statement> journal_objects;
  std::optional<Statement> journal_identity;
  FileId file;  // what the path named when `conn` was opened
  std::optional<std::int64_t> last_version;
  std::shared_ptr<const ZoneSnapshot> held;   // holds every commit `last_version` was read after
  std::optional<std::uint32_t> held_counter;  // the change counter read before `held` was checked
  // Armed before `held_counter` was read: while it stays quiet, `held` is still current.
  std::optional<PathWatch> watch;
  bool watch_tried = false;                   // since the connection was opened
  std::uint64_t held_generation = 0;          // the store's publish that `held` came from
  std::size_t last_row_count = 0;             // what the next whole read reserves
  std::optional<std::int64_t> install_tried;  // the schema version the journal was last made at
  bool own_write = false;                     // this connection committed since the last read
  bool may_leave_journal = false;             // the next build may leave a missing journal
  bool journal_was_left = false;              // the current build did
  std::optional<LeftJournal> left_journal;    // for finish_journal()
  LiveView live;                              // on `conn`
};

Status StoreReader::Impl::ensure_open() {
  std::optional<FileId> now;
  if (tracks_file) {
    now = file_id(store->path());
    // A missing file is created by the reopen, so a removed store reads as an empty one.
    if (conn && now && *now == file) return {};
  } else if (conn) {
    return {};
  }
  close();
  auto opened = Connection::open(store->path());
  if (!opened) return fail(std::move(opened.error()));
  conn.emplace(std::move(*opened));
  watch_tried = false;
  if (tracks_file) {
    // The identity from before the open: if the file changed in between, the next call sees a
    // difference and opens again rather than staying on a file the path no longer names.
    if (!now) now = file_id(store->path());
    file = now.value_or(FileId{});
  }
  auto st = conn->prepare(kDataVersion);
  if (!st) {
    DnsError error = std::move(st.error());
    close();
    return fail(std::move(error));
  }
  version.emplace(std::move(*st));
  return {};
}

Result<std::int64_t> StoreReader::Impl::data_version() {
  return step_data_version(*conn, *version);
}

// The store's stamp, read after `seen` was. A lock on the store's connection is waited out on this
// reader's own, which reads `seen` afresh once the lock is gone.
Result<std::optional<VersionStamp>> StoreReader::Impl::stamp(Clock::time_point deadline,
                                                             std::int64_t& seen) {
  while (true) {
    auto now = store->stamp(file);
    if (now || !is_busy(now.error())) return now;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return now;
    sqlite3_busy_timeout(conn->get(), busy_timeout_ms(left));
    auto again = data_version();
    if (!again) return fail(std::move(again.error()));
    seen = *again;
  }
}

bool StoreReader::Impl::adopt(const std::optional<VersionStamp>& now, std::int64_t seen) {
  // The same version on the store's connection as just before the newest snapshot's read: nothing
  // was committed from then until `now`, which was read after `seen`, so that snapshot holds every
  // commit this call must see.
  if (!now) return false;
  auto newest = store->newest();
  if (!newest.snapshot || newest.stamp != now || newest.file != file) return false;
  held = std::move(newest.snapshot);
  held_generation = newest.generation;
  last_version = seen;
  return true;
}

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::Impl::read(std::chrono::milliseconds wait,
                                                                    bool may_go_live) {
  if (watch && watch->quiet() && held && held_counter) return held;
  // Renewed or armed before anything below reads the file: a change after this is reported.
  // A commit only wrote the file, and the watch stands; anything more wants a new one.
  if (watch && !watch->renew()) watch.reset();
  if (!watch && tracks_file && !watch_tried) {
    watch = PathWatch::arm(store->path());
    watch_tried = !watch;
  }
  if (auto opened = ensure_open(); !opened) {
    // Nothing was checked after the watch was armed.
    watch.reset();
    return fail(std::move(opened.error()));
  }
  // Read before SQLite checks for commits: a snapshot current after that check holds every
  // commit this counter value stands for.
  const auto counter = change_counter();
  if (!counter) {
    // WAL mode: commits leave the file's header alone, so only SQLite can tell.
    watch.reset();
    watch_tried = true;
  }
  if (held && counter && counter == held_counter) return held;
  held_counter.reset();
  auto result = refresh(wait, may_go_live);
  // Read live: `held` is older than the counter.
  const bool current = result && *result != nullptr;
  if (current) held_counter = counter;
  if (std::exchange(own_write, false)) {
    // This connection's own commit (the journal made or pruned) moved the counter too. Take the
    // new value only if no other connection committed since `held` was checked.
    held_counter.reset();
    if (current) {
      const auto after = change_counter();
      auto v = data_version();
      if (v && last_version == *v) held_counter = after;
    }
  }
  return result;
}

// SQLite's file change counter (database header offset 24), read without a lock. In rollback
// journal mode every commit moves it before the commit returns, so an unchanged value means no
// commit since it was last read; in WAL mode commits leave the header alone, and nothing is
// given. Saves SQLite's lock and journal checks on the path every batch of queries takes.
std::optional<std::uint32_t> StoreReader::Impl::change_counter() {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(conn->get(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr) {
    return std::nullopt;
  }
  std::array<unsigned char, 100> h{};
  if (f->pMethods->xRead(f, h.data(), static_cast<int>(h.size()), 0) != SQLITE_OK) {
    return std::nullopt;
  }
  // Bytes 18 and 19, the file format versions, are 2 in WAL mode.
  if (h[18] != 1 || h[19] != 1) return std::nullopt;
  return static_cast<std::uint32_t>((h[24] << 24) | (h[25] << 16) | (h[26] << 8) | h[27]);
}

// Inside a read transaction: the schema version and whether the journal is whole, and how far it
// goes. Makes the journal first when the table has none and it was not tried at this schema
// version already (a file the server may not write is then read whole on every commit).
Result<JournalPosition> StoreReader::Impl::journal_position() {
  JournalPosition pos;
  for (int attempt = 0;; ++attempt) {
    auto sv_st = prepared(*conn, schema_version, kSchemaVersion);
    if (!sv_st) return fail(std::move(sv_st.error()));
    auto sv = single_integer(*conn, **sv_st);
    if (!sv) return fail(std::move(sv.error()));
    pos.schema_version = sv->value_or(0);
    auto objects_st = prepared(*conn, journal_objects, kJournalObjects);
    if (!objects_st) return fail(std::move(objects_st.error()));
    Statement& objects = **objects_st;
    if (objects.step() != Step::Row) {
      DnsError error = conn->last_error();
      objects.reset();
      return fail(std::move(error));
    }
    const auto count = objects.column_integer(0).value_or(0);
    const bool has_table = objects.column_integer(1).value_or(0) != 0;
    objects.reset();
    pos.journaled = count == static_cast<std::int64_t>(std::size(journal::kObjects));
    if (pos.journaled) {
      auto id_st = prepared(*conn, journal_identity, kJournalIdentity);
      if (!id_st) return fail(std::move(id_st.error()));
      Statement& id = **id_st;
      if (id.step() != Step::Row) {
        DnsError error = conn->last_error();
        id.reset();
        return fail(std::move(error));
      }
      const auto identity = id.column_integer(0);
      // Emptied: made again, under a new identity.
      pos.journaled = identity.has_value();
      pos.identity = identity.value_or(0);
      id.reset();
    }
    if (pos.journaled || !has_table || install_tried == pos.schema_version || attempt > 0) break;
    // Only where making it is slow: a small store's first snapshot is journaled already.
    if (may_leave_journal && journal_waits_for_first_read(store->path())) {
      journal_was_left = true;
      break;
    }
    // A write cannot happen inside this read: end it, make the journal, and read again.
    if (auto ended = conn->exec("COMMIT"); !ended) return fail(std::move(ended.error()));
    const auto installed = install_journal(*conn);
    if (auto begun = conn->exec("BEGIN"); !begun) return fail(std::move(begun.error()));
    own_write = true;
    if (!installed) {
      // A lock is tried again after the next commit; anything else only once the schema moves.
      if (!is_busy(installed.error())) install_tried = pos.schema_version;
      log::debug(log::kDb, "Zone store change journal not made: {}", installed.error().display());
      break;
    }
  }
  if (!pos.journaled) return pos;
  auto last_st = prepared(*conn, last_change, kLastChange);
  if (!last_st) return fail(std::move(last_st.error()));
  auto last = single_integer(*conn, **last_st);
  if (!last) return fail(std::move(last.error()));
  pos.seq = last->value_or(0);
  return pos;
}

// Makes the journal that the first read left, in a write transaction that first checks that no
// commit came since that read: then the published snapshot is the state the journal starts from.
// Readers need the build lock only after a commit, and none can come while this holds the
// write lock, so holding it here delays nobody.
Status StoreReader::Impl::finish_journal() {
  const auto left = std::exchange(left_journal, std::nullopt);
  if (!left || !conn) return {};
  std::unique_lock lock(store->build_mutex());
  // Pages the index makes stay in memory until the commit: one spilled to the file early would
  // move the change counter there and hold an exclusive lock, and every loop would wait out the
  // whole build for a commit that has not come.
  if (auto kept = conn->exec("PRAGMA cache_spill = OFF"); !kept) return kept;
  sqlite3_busy_timeout(conn->get(), 0);
  // A writer at work: its commit finds the journal missing and the next read makes it.
  if (auto begun = conn->exec("BEGIN IMMEDIATE"); !begun) return begun;
  const auto rollback = [this](DnsError error) -> Status {
    (void)conn->exec("ROLLBACK");
    return fail(std::move(error));
  };
  auto v = data_version();
  if (!v) return rollback(std::move(v.error()));
  const bool unchanged = *v == left->version && store->generation() == left->generation;
  // A failure is met again, and remembered, by the next read that finds the journal missing.
  if (auto created = create_journal(*conn); !created) return rollback(std::move(created.error()));
  auto pos = journal_position();
  if (!pos) return rollback(std::move(pos.error()));
  sqlite3_busy_timeout(conn->get(), busy_timeout_ms(kBuilderWait));
  if (auto committed = conn->exec("COMMIT"); !committed) {
    return rollback(std::move(committed.error()));
  }
  own_write = true;
  // The index's pages, kept in this connection's cache until the commit.
  sqlite3_db_release_memory(conn->get());
  malloc_trim(0);
  if (!unchanged || !pos->journaled) return {};
  // The same snapshot (publishes take the build lock, held since the check), now known to stand
  // at the journal's start. Its stamp stays the one from before its read: readers see this commit
  // as a change and find, in the journal, nothing to apply.
  auto newest = store->newest();
  newest.position = *pos;
  (void)store->publish(newest);
  held_generation = newest.generation;
  return {};
}

Result<std::vector<Row>> StoreReader::Impl::read_all() {
  if (!select_all) {
    auto st = conn->prepare(kSelectAll);
    if (!st) {
      if (is_missing_table(st.error())) return std::vector<Row>{};
      return fail(std::move(st.error()));
    }
    select_all.emplace(std::move(*st));
  }
  auto rows = collect_rows(*conn, *select_all, last_row_count);
  if (!rows && is_missing_table(rows.error())) {
    // Dropped since it was prepared: prepare it afresh once the table is back.
    select_all.reset();
    return std::vector<Row>{};
  }
  return rows;
}

// `base` with every owner that the journal names after `from` up to `to` read again.
Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::Impl::read_changes(
    const ZoneSnapshot& base, std::int64_t from, std::int64_t to) {
  auto changes_st = prepared(*conn, select_changes, kSelectChanges);
  if (!changes_st) return fail(std::move(changes_st.error()));
  Statement& changes = **changes_st;
  if (auto b = changes.bind_integer(1, from); !b) return fail(std::move(b.error()));
  if (auto b = changes.bind_integer(2, to); !b) return fail(std::move(b.error()));
  std::unordered_set<std::string> owners;
  while (true) {
    const Step step = changes.step();
    if (step == Step::Done) break;
    if (step == Step::Error) {
      DnsError error = conn->last_error();
      changes.reset();
      return fail(std::move(error));
    }
    // A name that is not text owns nothing a snapshot holds.
    if (auto domain = changes.column_text(0)) owners.insert(owner_key(*domain));
  }
  changes.reset();

  auto owner_st = prepared(*conn, select_owner, kSelectOwner);
  if (!owner_st) return fail(std::move(owner_st.error()));
  Statement& owner = **owner_st;
  std::vector<ZoneSnapshot::OwnerRows> patch;
  patch.reserve(owners.size());
  for (const std::string& name : owners) {
    auto rows = db::collect_owner_rows(*conn, owner, name);
    if (!rows) return fail(std::move(rows.error()));
    patch.push_back({name, std::move(*rows)});
  }
  return ZoneSnapshot::patched(base, std::move(patch));
}

// The next snapshot: `base` patched with what the journal names since it, when the journal can
// vouch for the difference; every row read again otherwise. One read transaction throughout, so
// that the position and the content are of one state.
Result<StoreReader::Impl::Built> StoreReader::Impl::build(const ZoneStore::Published& base,
                                                          std::size_t known_rows, bool may_defer) {
  auto tx = ReadTransaction::begin(*conn);
  if (!tx) return fail(std::move(tx.error()));
  journal_was_left = false;
  auto pos = journal_position();
  may_leave_journal = false;
  if (!pos) return fail(std::move(pos.error()));
  std::optional<std::int64_t> journal_left;
  if (journal_was_left) {
    auto v = data_version();
    if (!v) return fail(std::move(v.error()));
    journal_left = *v;
  }
  const bool on_base = base.snapshot && base.stamp && base.file == file &&
                       base.position.journaled && pos->journaled &&
                       base.position.schema_version == pos->schema_version &&
                       base.position.identity == pos->identity && base.position.seq <= pos->seq;
  if (on_base) {
    const std::int64_t from = base.position.seq;
    if (pos->seq == from) return Built{base.snapshot, *pos, false, false, {}};
    if (pos->seq - from <= patch_limit(base.snapshot->row_count())) {
      auto first_st = prepared(*conn, first_change, kFirstChange);
      if (!first_st) return fail(std::move(first_st.error()));
      auto first = single_integer(*conn, **first_st);
      if (!first) return fail(std::move(first.error()));
      // Entries after `from` pruned already: the difference is not known, so read everything.
      if (*first && **first <= from + 1) {
        if (pos->seq - from > kShortPatch) {
          if (may_defer) return Built{nullptr, *pos, false, true, {}};
          store->set_long_build(true);
        }
        auto patched = read_changes(*base.snapshot, from, pos->seq);
        if (!patched) return fail(std::move(patched.error()));
        return Built{std::move(*patched), *pos, false, false, {}};
      }
    }
  }
  const bool long_read =
      known_rows > kShortWhole || (on_base && pos->seq - base.position.seq > kShortPatch);
  if (long_read) {
    if (may_defer) return Built{nullptr, *pos, true, true, {}};
    store->set_long_build(true);
  }
  auto rows = read_all();
  if (!rows) return fail(std::move(rows.error()));
  last_row_count = rows->size();
  return Built{ZoneSnapshot::from_rows(std::move(*rows)), *pos, true, false, journal_left};
}

// Drops journal entries that every snapshot built from now on has applied, in short writes that
// never wait for a lock: a prune that meets one is tried after a later commit.
void StoreReader::Impl::prune(std::int64_t applied) noexcept {
  auto first_st = prepared(*conn, first_change, kFirstChange);
  if (!first_st) return;
  auto first = single_integer(*conn, **first_st);
  if (!first || !*first) return;
  const std::int64_t due = applied - kJournalKeep;
  if (due - **first < kPruneStep) return;
  auto prune_st = prepared(*conn, prune_changes, kPrune);
  if (!prune_st) return;
  Statement& st = **prune_st;
  if (!st.bind_integer(1, std::min(due, **first + kPruneChunk))) return;
  sqlite3_busy_timeout(conn->get(), 0);
  if (st.step() == Step::Done) own_write = true;
  st.reset();
}

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::Impl::refresh(
    std::chrono::milliseconds wait, bool may_go_live) {
  const std::chrono::milliseconds budget(busy_timeout_ms(wait));
  sqlite3_busy_timeout(conn->get(), static_cast<int>(budget.count()));

  const auto failed = [this](DnsError error) -> Result<std::shared_ptr<const ZoneSnapshot>> {
    // Anything but a lock may be a broken or replaced file: start from a fresh connection.
    if (!is_busy(error)) close();
    return fail(std::move(error));
  };

  auto v = data_version();
  if (!v) return failed(std::move(v.error()));
  if (held && last_version == *v) return held;

  const auto deadline = Clock::now() + budget;
  std::int64_t seen = *v;
  auto now = stamp(deadline, seen);
  if (!now) return failed(std::move(now.error()));
  if (adopt(*now, seen)) return held;
  if (may_go_live && store->long_build()) return go_live();

  std::unique_lock lock(store->build_mutex(), std::defer_lock);
  // A system_clock deadline: libstdc++ waits for it with pthread_mutex_timedlock, which thread
  // sanitizers see; a steady_clock one goes through pthread_mutex_clocklock, which they miss.
  const auto lock_until = [&](Clock::time_point until) {
    return lock.try_lock_until(std::chrono::system_clock::now() + (until - Clock::now()));
  };
  bool locked = lock.try_lock();
  // A short build is waited for; a long one that takes the lock meanwhile is not.
  while (!locked && budget.count() != 0 && Clock::now() < deadline) {
    if (may_go_live && store->long_build()) return go_live();
    locked =
        lock_until(may_go_live ? std::min(deadline, Clock::now() + kLongBuildCheck) : deadline);
  }
  if (!locked) {
    if (may_go_live && store->long_build()) return go_live();
    return fail(DnsError::db(SQLITE_BUSY, "zone snapshot is being rebuilt by another reader"));
  }
  // Read again under the lock: another reader may just have built, and this is the stamp of the
  // read below.
  now = stamp(deadline, seen);
  if (!now) return failed(std::move(now.error()));
  if (adopt(*now, seen)) {
    // Whatever long build was due, the newest snapshot is current already.
    store->set_long_build(false);
    return held;
  }
  if (may_go_live && store->long_build()) {
    lock.unlock();
    store->request_build();
    return go_live();
  }

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  sqlite3_busy_timeout(conn->get(), busy_timeout_ms(left));
  auto base = store->newest();
  const std::size_t known_rows =
      std::max(base.snapshot ? base.snapshot->row_count() : 0, last_row_count);
  // Built on only while the store's own connection stayed on one file since: a reopen may mean
  // another file under the same name.
  if (!*now || !base.stamp || base.stamp->epoch != (*now)->epoch) base.snapshot.reset();
  auto built = build(base, known_rows, may_go_live);
  if (!built) {
    store->set_long_build(false);
    return failed(std::move(built.error()));
  }
  if (built->deferred) {
    store->set_long_build(true);
    lock.unlock();
    store->request_build();
    return go_live();
  }
  auto snapshot = built->snapshot;
  const bool changed_any = snapshot != base.snapshot;
  // What the snapshot changed against the one it was patched from, once for the cache and the
  // findings; none after a whole read, when anything may have.
  std::optional<std::vector<std::string>> changed;
  if (changed_any && !built->whole && base.snapshot) {
    changed = snapshot->changed_since(base.snapshot->id());
  }
  if (changed_any) store->tell_change(*snapshot, base.snapshot.get(), changed);
  ZoneStore::Published mine{snapshot, *now, file, built->position};
  auto replaced = store->publish(mine);
  if (changed_any) store->report_findings(*snapshot, changed);
  store->set_long_build(false);
  held_generation = mine.generation;
  if (built->journal_left) left_journal = LeftJournal{*built->journal_left, mine.generation};
  // The first snapshot is a load, not a reload; nor is one that changed nothing.
  if (replaced.snapshot && replaced.snapshot != snapshot)
    metrics::count(metrics::Event::SnapshotReload);
  const bool whole_replaced = built->whole && replaced.snapshot && replaced.snapshot != snapshot;
  if (whole_replaced) store->retire(replaced.snapshot);
  // Freeing a large snapshot takes a while: not while other readers may wait for the lock.
  auto previous = std::exchange(held, snapshot);
  last_version = seen;
  lock.unlock();
  previous.reset();
  replaced = {};
  if (built->position.journaled) prune(built->position.seq);
  if (whole_replaced) store->trim_if_released();
  return snapshot;
}

StoreReader::StoreReader(std::shared_ptr<ZoneStore> store)
    : impl_(std::make_unique<Impl>(std::move(store))) {}
StoreReader::~StoreReader() = default;
StoreReader::StoreReader(StoreReader&&) noexcept = default;
StoreReader& StoreReader::operator=(StoreReader&&) noexcept = default;

namespace {

// How a reader's failed call is seen by the store's health state.
void note_failure(ZoneStore& store, const DnsError& error, std::chrono::milliseconds wait) {
  // A busy answer to a caller that would not wait is retried elsewhere; it is no fault yet.
  if (wait.count() > 0 || !is_busy(error)) {
    store.note_failure(error);
    metrics::count(metrics::Event::StoreReadFailed);
  }
}

inline void note(ZoneStore& store, const Result<std::shared_ptr<const ZoneSnapshot>>& result,
                 std::chrono::milliseconds wait) {
  if (result) [[likely]] {
    store.note_success();
  } else {
    note_failure(store, result.error(), wait);
  }
}

}  // namespace

void ZoneStore::request_build() {
  {
    std::lock_guard lock(builder_mutex_);
    if (build_requested_) return;
    build_requested_ = true;
    if (!builder_.joinable()) builder_ = std::thread([this] { run_builder(); });
  }
  builder_wake_.notify_one();
}

void ZoneStore::run_builder() {
  // Does not own the store, which joins this thread before it goes.
  StoreReader reader(std::shared_ptr<ZoneStore>(std::shared_ptr<ZoneStore>{}, this));
  while (true) {
    {
      std::unique_lock lock(builder_mutex_);
      builder_wake_.wait(lock, [this] { return builder_stopping_ || build_requested_; });
      if (builder_stopping_) return;
      build_requested_ = false;
    }
    note(*this, reader.current(kBuilderWait), kBuilderWait);
    reader.release_stale();
  }
}

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::current_or_live(
    std::chrono::milliseconds wait) {
  auto result = impl_->read(wait, true);
  note(*impl_->store, result, wait);
  return result;
}

LiveView& StoreReader::live() noexcept {
  return impl_->live;
}

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::current(std::chrono::milliseconds wait) {
  auto result = impl_->read(wait, false);
  note(*impl_->store, result, wait);
  return result;
}

void StoreReader::defer_journal() noexcept {
  impl_->may_leave_journal = true;
}

Status StoreReader::finish_journal() {
  return impl_->finish_journal();
}

bool StoreReader::quiet() noexcept {
  Impl& r = *impl_;
  return r.watch && r.held && r.held_counter && r.watch->quiet();
}

std::shared_ptr<const ZoneSnapshot> StoreReader::last() const noexcept {
  return impl_->held;
}

void StoreReader::release_stale() noexcept {
  Impl& r = *impl_;
  // Nothing published since `held` was: it is the newest, and no lock is needed to know it.
  if (r.held && r.store->generation() != r.held_generation && !r.store->is_newest(r.held.get())) {
    r.held.reset();
    r.held_counter.reset();
    r.last_version.reset();
  }
  r.store->trim_if_released();
}

std::shared_ptr<ZoneStore> open_zone_store(std::string db_path) {
  return std::make_shared<ZoneStore>(std::move(db_path));
}

bool is_busy(const DnsError& error) {
  const auto* failure = error.db_failure();
  if (failure == nullptr) return false;
  const int primary = failure->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace orvik
