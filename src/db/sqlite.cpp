#include "db/sqlite.hpp"

#include <algorithm>
#include <limits>

#include "utils/text.hpp"

namespace orvik::db {

namespace {

DnsError error_of(sqlite3* db, int rc) {
  // A handle whose last error is `rc` carries SQLite's detailed message; otherwise the generic one.
  if (db != nullptr && sqlite3_extended_errcode(db) != SQLITE_OK) {
    return DnsError::db(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return DnsError::db(rc, sqlite3_errstr(rc));
}

}  // namespace

Status Statement::bind_text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(st_.get(), index, text.data(), static_cast<sqlite3_uint64>(text.size()),
                          SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(DnsError::db(rc, sqlite3_errstr(rc)));
  return {};
}

Status Statement::bind_integer(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(st_.get(), index, value);
  if (rc != SQLITE_OK) return fail(DnsError::db(rc, sqlite3_errstr(rc)));
  return {};
}

Step Statement::step() {
  switch (sqlite3_step(st_.get())) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    default:
      return Step::Error;
  }
}

std::optional<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(st_.get(), col) != SQLITE_TEXT) return std::nullopt;
  // sqlite3_column_text before sqlite3_column_bytes, as SQLite documents.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), col));
  const int size = sqlite3_column_bytes(st_.get(), col);
  if (bytes == nullptr) return std::nullopt;  // out of memory
  const std::string_view view(bytes, static_cast<std::size_t>(size));
  // Nearly every stored text is ASCII, which is valid UTF-8 without decoding it.
  const bool ascii = std::all_of(
      view.begin(), view.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  if (!ascii && !is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::int64_t> Statement::column_integer(int col) const {
  if (sqlite3_column_type(st_.get(), col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st_.get(), col);
}

Result<Connection> Connection::open(const std::string& path) {
  return open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_read_only(const std::string& path) {
  return open_flags(path, SQLITE_OPEN_READONLY);
}

Result<Connection> Connection::open_flags(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite hands back a handle even when opening fails; it must be closed all the same.
  Connection conn(raw);
  if (rc != SQLITE_OK) return fail(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(DnsError::db(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
  }
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement st(raw);
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  // Text holding no statement (blank or only a comment) compiles to nothing.
  if (raw == nullptr) return fail(DnsError::db(SQLITE_MISUSE, "empty SQL statement"));
  return st;
}

Status Connection::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return fail(std::move(st.error()));
  while (true) {
    switch (st->step()) {
      case Step::Row:
        continue;
      case Step::Done:
        return {};
      case Step::Error:
        return fail(last_error());
    }
  }
}

DnsError Connection::last_error() const {
  return DnsError::db(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()));
}

}  // namespace orvik::db
