// Reading stored rows: what the snapshot builds and the live view both read. Internal to src/db.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/snapshot.hpp"
#include "db/sqlite.hpp"
#include "errors/errors.hpp"

namespace orvik::db {

// Every spelling of one folded owner, with and without a final dot, through the journal's index
// on lower(domain).
inline constexpr std::string_view kSelectOwner =
    "SELECT domain, record_type, value, ttl FROM dns_records "
    "WHERE lower(domain) IN (?1, ?1 || '.') ORDER BY domain, record_type, value";

// A table that is not there yet reads as a store without rows: an operator may create it later.
inline bool is_missing_table(const DnsError& error) {
  const auto* failure = error.db_failure();
  return failure != nullptr && failure->code == SQLITE_ERROR &&
         failure->message == "no such table: dns_records";
}

// The current row of a row query as a stored row; none when its owner is not text.
inline std::optional<ZoneSnapshot::Row> read_row(const Statement& st) {
  auto domain = st.column_text(0);
  if (!domain) return std::nullopt;
  ZoneSnapshot::Row row;
  row.domain = std::move(*domain);
  row.record.record_type = st.column_text(1).value_or("");
  row.record.value = st.column_text(2).value_or("");
  const auto ttl = st.column_integer(3);
  row.record.ttl = ttl && *ttl >= 0 ? static_cast<std::uint64_t>(*ttl) : 0;
  return row;
}

// Every row the statement yields; the statement is reset either way. A failure anywhere is an
// error: no partial set is ever returned.
inline Result<std::vector<ZoneSnapshot::Row>> collect_rows(Connection& conn, Statement& st,
                                                           std::size_t expected_rows = 0) {
  std::vector<ZoneSnapshot::Row> rows;
  rows.reserve(expected_rows);
  while (true) {
    const Step step = st.step();
    if (step == Step::Row) {
      if (auto row = read_row(st)) rows.push_back(std::move(*row));
      continue;
    }
    if (step == Step::Done) {
      st.reset();
      return rows;
    }
    DnsError error = conn.last_error();
    st.reset();
    return fail(std::move(error));
  }
}

// The rows one folded owner holds, read with `select_owner` (a statement of kSelectOwner). The
// index finds both spellings of `folded`, and "x.." is the other spelling of key "x." as well as
// the dotted one of "x": only the rows a whole read would key under `folded` are kept.
inline Result<std::vector<ZoneSnapshot::Row>> collect_owner_rows(Connection& conn,
                                                                 Statement& select_owner,
                                                                 std::string_view folded) {
  if (auto b = select_owner.bind_text(1, folded); !b) return fail(std::move(b.error()));
  auto rows = collect_rows(conn, select_owner);
  if (!rows) return rows;
  std::erase_if(*rows, [&](const ZoneSnapshot::Row& r) { return owner_key(r.domain) != folded; });
  return rows;
}

}  // namespace orvik::db
