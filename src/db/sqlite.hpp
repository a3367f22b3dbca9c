// A small RAII layer over the SQLite C API: connections and statements close on every path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace orvik::db {

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }
};

enum class Step { Row, Done, Error };

class Statement {
 public:
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  // Binds text to the 1-based parameter; values are never spliced into SQL.
  [[nodiscard]] Status bind_text(int index, std::string_view text);
  [[nodiscard]] Status bind_integer(int index, std::int64_t value);
  [[nodiscard]] Step step();
  void reset() { sqlite3_reset(st_.get()); }
  // Text only when SQLite holds TEXT and the bytes are valid UTF-8.
  [[nodiscard]] std::optional<std::string> column_text(int col) const;
  // Only an INTEGER storage class counts.
  [[nodiscard]] std::optional<std::int64_t> column_integer(int col) const;
  [[nodiscard]] sqlite3_stmt* get() const noexcept { return st_.get(); }

 private:
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> st_;
};

class Connection {
 public:
  // READWRITE | CREATE | URI | NOMUTEX, extended result codes, 5000 ms busy timeout.
  [[nodiscard]] static Result<Connection> open(const std::string& path);
  // READONLY | URI | NOMUTEX: a missing file is an error, never created.
  [[nodiscard]] static Result<Connection> open_read_only(const std::string& path);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Runs a statement without parameters or result rows.
  [[nodiscard]] Status exec(std::string_view sql);
  [[nodiscard]] DnsError last_error() const;
  [[nodiscard]] sqlite3* get() const noexcept { return db_.get(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_flags(const std::string& path, int flags);
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
};

// One write transaction, rolled back unless committed. BEGIN IMMEDIATE takes the write lock
// first, so a concurrent writer makes begin() wait (or fail busy) rather than the transaction
// fail half way.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& conn) noexcept : conn_(conn) {}
  ~WriteTransaction() {
    if (open_) (void)conn_.exec("ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  [[nodiscard]] Status begin() {
    auto begun = conn_.exec("BEGIN IMMEDIATE");
    open_ = begun.has_value();
    return begun;
  }
  [[nodiscard]] Status commit() {
    auto done = conn_.exec("COMMIT");
    if (done) open_ = false;
    return done;
  }

 private:
  Connection& conn_;
  bool open_ = false;
};

}  // namespace orvik::db
