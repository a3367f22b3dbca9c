// The one connection through which the server itself writes to the store, each write one
// transaction. Other connections keep reading and writing as before; a lock one of them holds
// is waited for as reads wait (the connection's busy timeout of five seconds).
#pragma once

#include <functional>
#include <string>

#include "db/sqlite.hpp"
#include "errors/errors.hpp"

namespace orvik::db {

class StoreWriter {
 public:
  // Opens the connection on the store at `path` (a file name or a "file:" URI).
  [[nodiscard]] static Result<StoreWriter> open(const std::string& path);

  // False for a store SQLite opened read-only: a file this process may not write, a directory
  // it cannot make the journal in, or a "mode=ro" URI.
  [[nodiscard]] bool writable() const noexcept;

  // Runs `work` inside one BEGIN IMMEDIATE ... COMMIT; on any failure, of `work` or of SQLite,
  // the transaction is rolled back and the error returned, so nothing of it is left half done.
  [[nodiscard]] Status transaction(const std::function<Status(Connection&)>& work);

 private:
  explicit StoreWriter(Connection conn) : conn_(std::move(conn)) {}
  Connection conn_;
};

// Whether `error` says the store takes no writes at all (read-only, a journal that cannot be
// made, no permission), as opposed to a failure of one write.
[[nodiscard]] bool refuses_writes(const DnsError& error) noexcept;

}  // namespace orvik::db
