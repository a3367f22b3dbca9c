#include "db/zone_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "db/sqlite.hpp"
#include "log/log.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

using db::Connection;
using db::Statement;
using db::Step;
using Clock = std::chrono::steady_clock;

// Operators read this text back from sqlite_master; keep it exactly as it is.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS dns_records (\n"
    "    domain TEXT NOT NULL,\n"
    "    record_type TEXT NOT NULL CHECK(record_type IN ('A', 'AAAA', 'MX', 'TXT', 'NS', 'CNAME', "
    "'PTR', 'SOA', 'SRV', 'CAA', 'NAPTR', 'DS', 'DNSKEY', 'RRSIG', 'NSEC', 'TLSA', 'SSHFP')),\n"
    "    value TEXT NOT NULL,\n"
    "    ttl INTEGER DEFAULT 3600,\n"
    "    PRIMARY KEY (domain, record_type, value)\n"
    ") WITHOUT ROWID";

constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM dns_records";
constexpr std::string_view kInsertSeed =
    "INSERT OR IGNORE INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, 3600)";

// The key order costs nothing on a WITHOUT ROWID table and fixes the order of every owner's rows.
constexpr std::string_view kSelectAll =
    "SELECT domain, record_type, value, ttl FROM dns_records ORDER BY domain, record_type, value";
// Changes whenever another connection commits; its values mean something only on one connection.
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kMissingTable = "no such table: dns_records";

constexpr std::chrono::milliseconds kOneShotWait{5000};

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

void fold_in_place(std::string& name) {
  for (char& c : name) c = ascii_lower(c);
}

// A table that is not there yet reads as a store without rows: an operator may create it later.
bool is_missing_table(const DnsError& error) {
  const auto* failure = error.db_failure();
  return failure != nullptr && failure->code == SQLITE_ERROR && failure->message == kMissingTable;
}

// Every readable row in key order; `select` is prepared on first use and kept for the next read.
// A failure anywhere is an error: no partial table is ever returned.
Result<std::vector<ZoneSnapshot::Row>> read_rows(Connection& conn, std::optional<Statement>& select,
                                                 std::size_t expected_rows = 0) {
  std::vector<ZoneSnapshot::Row> rows;
  rows.reserve(expected_rows);
  if (!select) {
    auto st = conn.prepare(kSelectAll);
    if (!st) {
      if (is_missing_table(st.error())) return rows;
      return fail(std::move(st.error()));
    }
    select.emplace(std::move(*st));
  }
  while (true) {
    const Step step = select->step();
    if (step == Step::Row) {
      auto domain = select->column_text(0);
      if (!domain) continue;
      ZoneSnapshot::Row& row = rows.emplace_back();
      row.domain = std::move(*domain);
      row.record.record_type = select->column_text(1).value_or("");
      row.record.value = select->column_text(2).value_or("");
      const auto ttl = select->column_integer(3);
      row.record.ttl = ttl && *ttl >= 0 ? static_cast<std::uint64_t>(*ttl) : 0;
      continue;
    }
    if (step == Step::Done) {
      select->reset();
      return rows;
    }
    DnsError error = conn.last_error();
    select->reset();
    if (is_missing_table(error)) {
      // Dropped since it was prepared: prepare it afresh once the table is back.
      select.reset();
      rows.clear();
      return rows;
    }
    return fail(std::move(error));
  }
}

// A snapshot on a connection of its own, for the one-shot reads.
Result<std::shared_ptr<const ZoneSnapshot>> read_once(const std::string& db_path) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  sqlite3_busy_timeout(conn->get(), static_cast<int>(kOneShotWait.count()));
  std::optional<Statement> select;
  auto rows = read_rows(*conn, select);
  if (!rows) return fail(std::move(rows.error()));
  return ZoneSnapshot::from_rows(std::move(*rows));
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

}  // namespace

Status init_db(const std::string& db_path, const std::string& default_domain,
               const std::string& default_ip) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  if (auto created = conn->exec(kCreateTable); !created) return created;

  auto count = conn->prepare(kCountRows);
  if (!count) return fail(std::move(count.error()));
  if (count->step() != Step::Row) return fail(conn->last_error());
  if (count->column_integer(0).value_or(0) != 0 || default_ip.empty()) return {};

  const std::string& d = default_domain;
  const std::string mail = "mail." + d;
  const std::string ns1 = "ns1." + d;
  const std::string ns2 = "ns2." + d;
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

std::string fold_name(std::string_view name) {
  std::string folded(name);
  fold_in_place(folded);
  return folded;
}

std::shared_ptr<const ZoneSnapshot> ZoneSnapshot::from_rows(std::vector<Row> rows) {
  auto snapshot = std::make_shared<ZoneSnapshot>();
  ZoneSnapshot& s = *snapshot;
  if (rows.empty()) return snapshot;
  s.existing_.emplace();  // the root

  // Sized once: rehashing while 100,000 names go in costs more than counting them first.
  std::size_t spellings = 1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].domain != rows[i - 1].domain) ++spellings;
  }
  s.by_owner_.reserve(spellings);

  std::string folded;
  const std::string* previous = nullptr;  // owner of the row before, as stored
  std::vector<Record>* owner_rows = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    // Rows of one spelling come together in key order: one hash lookup per run of them.
    if (previous == nullptr || row.domain != *previous) {
      previous = &row.domain;
      folded.assign(row.domain);
      fold_in_place(folded);
      auto [it, inserted] = s.by_owner_.try_emplace(folded);
      owner_rows = &it->second;
      std::size_t run = 1;
      while (i + run < rows.size() && rows[i + run].domain == row.domain) ++run;
      owner_rows->reserve(owner_rows->size() + run);
      // The set holds every text after a dot of every text in it, so the walk may stop at the
      // first text already there.
      if (inserted) {
        for (auto dot = folded.find('.'); dot != std::string::npos;
             dot = folded.find('.', dot + 1)) {
          const std::string_view rest = std::string_view(folded).substr(dot + 1);
          if (s.existing_.contains(rest)) break;
          s.existing_.emplace(rest);
        }
      }
    }
    // A zone is named as its first NS row spells it.
    if (row.record.record_type == "NS" && !s.zone_index_.contains(folded)) {
      s.zone_index_.emplace(folded, s.zones_.size());
      s.zones_.push_back(ZoneInfo{row.domain, {}, std::nullopt, 0});
    }
    // Type code and RDATA once per row and store version, not per query.
    prepare_stored_row(row.domain, row.record);
    owner_rows->push_back(std::move(row.record));
  }

  // The owner's rows are merged across spellings in row order, so the first SOA row found there
  // is the first of the table, even when it precedes every NS row. A value that could not be read
  // (empty here) names no server and holds no SOA: such an NS row is left out, and such a first
  // SOA row leaves the zone without one.
  for (ZoneInfo& zone : s.zones_) {
    bool soa_seen = false;
    for (const Record& r : s.by_owner_.find(fold_name(zone.name))->second) {
      if (r.record_type == "NS") {
        if (!r.value.empty()) zone.nameservers.push_back(r.value);
      } else if (r.record_type == "SOA" && !soa_seen) {
        soa_seen = true;
        if (!r.value.empty()) {
          zone.soa = r.value;
          zone.soa_ttl = r.ttl;
        }
      }
    }
  }
  return snapshot;
}

const std::vector<Record>* ZoneSnapshot::records(std::string_view folded_name) const {
  const auto it = by_owner_.find(folded_name);
  return it == by_owner_.end() ? nullptr : &it->second;
}

bool ZoneSnapshot::exists(std::string_view folded_name) const {
  return by_owner_.contains(folded_name) || existing_.contains(folded_name);
}

const ZoneInfo* ZoneSnapshot::closest_zone(std::string_view folded_name) const {
  // The whole name first, then the text after each dot: the deepest enclosing zone wins.
  std::size_t start = 0;
  while (true) {
    const auto it = zone_index_.find(folded_name.substr(start));
    if (it != zone_index_.end()) return &zones_[it->second];
    const auto dot = folded_name.find('.', start);
    if (dot == std::string_view::npos) return nullptr;
    start = dot + 1;
  }
}

// What the store's own connection read for data_version just before a snapshot's read began.
// Such values compare only on one connection, so `epoch` names the connection they came from.
struct VersionStamp {
  std::uint64_t epoch = 0;
  std::int64_t version = 0;
  friend bool operator==(const VersionStamp&, const VersionStamp&) = default;
};

// Shared by every reader of one path. Readers take the newest snapshot under `newest_mutex_`,
// which guards only pointer copies; the long work (the SELECT and the build) runs under
// `build_mutex_`, which readers that must not block only try. `version_mutex_` guards the store's
// own connection and is held for one data_version step at a time, never across a wait or a build.
class ZoneStore {
 public:
  explicit ZoneStore(std::string path)
      : path_(std::move(path)), tracks_file_(names_plain_file(path_)) {}

  struct Published {
    std::shared_ptr<const ZoneSnapshot> snapshot;
    // None when the store's connection could not vouch for it (on another file, a private
    // database, a failed step): no reader takes it then.
    std::optional<VersionStamp> stamp;
    FileId file;  // the file it was read from
  };

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::timed_mutex& build_mutex() noexcept { return build_mutex_; }

  [[nodiscard]] Published newest() const {
    std::lock_guard lock(newest_mutex_);
    return newest_;
  }

  // Builds run one at a time, so the latest one read the latest state. The snapshot it replaces
  // is handed back to be freed outside the locks.
  [[nodiscard]] Published publish(Published p) {
    std::lock_guard lock(newest_mutex_);
    return std::exchange(newest_, std::move(p));
  }

  // data_version on the store's own connection now, when that connection is on `file`; none when
  // it is not, when the path names a database private to each connection, or when the step failed
  // for another reason than a lock (the caller then reads the table itself). The step never waits
  // for a lock: a lock is a busy error.
  [[nodiscard]] Result<std::optional<VersionStamp>> stamp(const FileId& file);

  // One line when reads start failing and one when they work again, however many readers see it.
  void note_failure(const DnsError& error) {
    if (!failing_.exchange(true))
      log::warn(log::kDb, "Zone store read failed: {}", error.display());
  }
  void note_success() {
    if (failing_.load(std::memory_order_relaxed) && failing_.exchange(false)) {
      log::warn(log::kDb, "Zone store readable again");
    }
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
  std::timed_mutex build_mutex_;
  std::atomic<bool> failing_{false};

  std::mutex version_mutex_;
  std::optional<Connection> version_conn_;
  std::optional<Statement> version_step_;
  FileId version_file_;              // what the path named when `version_conn_` was opened
  std::uint64_t version_epoch_ = 0;  // one more for every connection opened
  bool version_shared_ = false;      // the database is one file that every connection sees
};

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

  Result<std::shared_ptr<const ZoneSnapshot>> read(std::chrono::milliseconds wait);
  Result<std::shared_ptr<const ZoneSnapshot>> refresh(std::chrono::milliseconds wait);
  std::optional<std::uint32_t> change_counter();
  Status ensure_open();
  Result<std::int64_t> data_version();
  Result<std::optional<VersionStamp>> stamp(Clock::time_point deadline, std::int64_t& seen);
  bool adopt(const std::optional<VersionStamp>& now, std::int64_t seen);
  void close() noexcept {
    // Statements first: a connection with live statements does not close.
    select.reset();
    version.reset();
    conn.reset();
    last_version.reset();
    held.reset();
    held_counter.reset();
  }

  std::shared_ptr<ZoneStore> store;
  const bool tracks_file;
  std::optional<Connection> conn;
  std::optional<Statement> version;
  std::optional<Statement> select;
  FileId file;  // what the path named when `conn` was opened
  std::optional<std::int64_t> last_version;
  std::shared_ptr<const ZoneSnapshot> held;   // holds every commit `last_version` was read after
  std::optional<std::uint32_t> held_counter;  // the change counter read before `held` was checked
  std::size_t last_row_count = 0;             // what the next read reserves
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
  last_version = seen;
  return true;
}

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::Impl::read(
    std::chrono::milliseconds wait) {
  if (auto opened = ensure_open(); !opened) return fail(std::move(opened.error()));
  // Read before SQLite checks for commits: a snapshot current after that check holds every
  // commit this counter value stands for.
  const auto counter = change_counter();
  if (held && counter && counter == held_counter) return held;
  held_counter.reset();
  auto result = refresh(wait);
  if (result) held_counter = counter;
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

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::Impl::refresh(
    std::chrono::milliseconds wait) {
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

  std::unique_lock lock(store->build_mutex(), std::defer_lock);
  // A system_clock deadline: libstdc++ waits for it with pthread_mutex_timedlock, which thread
  // sanitizers see; a steady_clock one goes through pthread_mutex_clocklock, which they miss.
  const bool locked =
      budget.count() == 0
          ? lock.try_lock()
          : lock.try_lock_until(std::chrono::system_clock::now() + (deadline - Clock::now()));
  if (!locked) {
    return fail(DnsError::db(SQLITE_BUSY, "zone snapshot is being rebuilt by another reader"));
  }
  // Read again under the lock: another reader may just have built, and this is the stamp of the
  // read below.
  now = stamp(deadline, seen);
  if (!now) return failed(std::move(now.error()));
  if (adopt(*now, seen)) return held;

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  sqlite3_busy_timeout(conn->get(), busy_timeout_ms(left));
  auto rows = read_rows(*conn, select, last_row_count);
  if (!rows) return failed(std::move(rows.error()));
  last_row_count = rows->size();
  auto snapshot = ZoneSnapshot::from_rows(std::move(*rows));
  auto replaced = store->publish({snapshot, *now, file});
  // Freeing a large snapshot takes a while: not while other readers may wait for the lock.
  auto previous = std::exchange(held, snapshot);
  last_version = seen;
  lock.unlock();
  previous.reset();
  replaced = {};
  return snapshot;
}

StoreReader::StoreReader(std::shared_ptr<ZoneStore> store)
    : impl_(std::make_unique<Impl>(std::move(store))) {}
StoreReader::~StoreReader() = default;
StoreReader::StoreReader(StoreReader&&) noexcept = default;
StoreReader& StoreReader::operator=(StoreReader&&) noexcept = default;

Result<std::shared_ptr<const ZoneSnapshot>> StoreReader::current(std::chrono::milliseconds wait) {
  auto result = impl_->read(wait);
  if (result) {
    impl_->store->note_success();
  } else if (wait.count() > 0 || !is_busy(result.error())) {
    // A busy answer to a caller that would not wait is retried elsewhere; it is no fault yet.
    impl_->store->note_failure(result.error());
  }
  return result;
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

Result<std::vector<Record>> lookup_records(const std::string& db_path, const std::string& name) {
  auto snapshot = read_once(db_path);
  if (!snapshot) return fail(std::move(snapshot.error()));
  const auto* records = (*snapshot)->records(fold_name(name));
  return records != nullptr ? *records : std::vector<Record>{};
}

Result<std::vector<ZoneInfo>> get_authoritative_zones(const std::string& db_path) {
  auto snapshot = read_once(db_path);
  if (!snapshot) return fail(std::move(snapshot.error()));
  return (*snapshot)->zones();
}

std::optional<ZoneInfo> find_closest_parent_zone(std::string_view name,
                                                 std::span<const ZoneInfo> zones) {
  const std::string folded = fold_name(name);
  std::vector<std::string> zone_names;
  zone_names.reserve(zones.size());
  for (const auto& zone : zones) zone_names.push_back(fold_name(zone.name));
  // Candidates from the whole name down to its last piece, each the text after one more dot.
  std::size_t start = 0;
  while (true) {
    const std::string_view candidate = std::string_view(folded).substr(start);
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (zone_names[i] == candidate) return zones[i];
    }
    const auto dot = folded.find('.', start);
    if (dot == std::string::npos) return std::nullopt;
    start = dot + 1;
  }
}

}  // namespace orvik
