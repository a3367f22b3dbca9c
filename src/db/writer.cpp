#include "db/writer.hpp"

namespace orvik::db {

Result<StoreWriter> StoreWriter::open(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) return fail(std::move(conn.error()));
  return StoreWriter(std::move(*conn));
}

bool StoreWriter::writable() const noexcept {
  return sqlite3_db_readonly(conn_.get(), "main") == 0;
}

Status StoreWriter::transaction(const std::function<Status(Connection&)>& work) {
  // IMMEDIATE takes the write lock first, so a concurrent writer makes BEGIN wait (or fail
  // busy) rather than the transaction fail half way.
  if (auto begun = conn_.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status done = work(conn_);
  if (done) done = conn_.exec("COMMIT");
  if (!done && sqlite3_get_autocommit(conn_.get()) == 0) (void)conn_.exec("ROLLBACK");
  return done;
}

bool is_busy(const DnsError& error) noexcept {
  const SqliteFailure* db = error.db_failure();
  if (db == nullptr) return false;
  const int primary = db->code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool refuses_writes(const DnsError& error) noexcept {
  const SqliteFailure* db = error.db_failure();
  if (db == nullptr) return false;
  const int primary = db->code & 0xFF;
  return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
         primary == SQLITE_AUTH;
}

}  // namespace orvik::db
