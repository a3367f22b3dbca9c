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
  WriteTransaction tx(conn_);
  if (auto begun = tx.begin(); !begun) return begun;
  if (auto done = work(conn_); !done) return done;
  return tx.commit();
}

bool refuses_writes(const DnsError& error) noexcept {
  const SqliteFailure* db = error.db_failure();
  if (db == nullptr) return false;
  const int primary = db->code & 0xFF;
  return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
         primary == SQLITE_AUTH;
}

}  // namespace orvik::db
