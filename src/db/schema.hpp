// The operator's file: the table, its first-start seed, and the change journal beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace orvik {

namespace db {
class Connection;
}

// Creates the table when missing and seeds an empty one with the default zone.
[[nodiscard]] Status init_db(const std::string& db_path, const std::string& default_domain,
                             const std::string& default_ip);

// Why init_db failed, in words for an operator: SQLite's message and code, then what is wrong
// with the path where that can be seen (a directory that does not exist, a directory that is no
// directory, a file or directory this user may not write).
[[nodiscard]] std::string describe_db_failure(const std::string& db_path, const DnsError& error);

// The change journal (src/db/journal.sql): a side table, dns_records_changes, to which triggers
// on dns_records append every changed owner name with a growing sequence number, and an index on
// the folded owner name through which the changed owners are read again, and a one-row table,
// dns_records_changes_file, whose random identity tells this file's journal from another's.
// Only SQL that any SQLite tool understands. Created where missing, in one transaction, after a
// trigger or the index left on another table (one renamed from dns_records) is dropped; nothing
// when the table itself is missing.
[[nodiscard]] Status install_journal(const std::string& db_path);
[[nodiscard]] Status install_journal(db::Connection& conn);
// The same inside a write transaction the caller holds and ends.
[[nodiscard]] Status create_journal(db::Connection& conn);

// From this size on, the journal's index takes tens of milliseconds or more to make (0.7 s at
// 1,000,000 rows), about as long as the first read: the server makes it after that read serves.
inline constexpr std::int64_t kSlowJournalBytes = 4 << 20;
[[nodiscard]] bool journal_waits_for_first_read(const std::string& db_path);

namespace journal {
inline constexpr std::string_view kTable = "dns_records_changes";
// The objects that make the journal whole, with dns_records itself.
inline constexpr std::string_view kObjects[] = {
    "dns_records",
    "dns_records_changes",
    "dns_records_changes_file",
    "dns_records_by_folded_name",
    "dns_records_changes_insert",
    "dns_records_changes_delete",
    "dns_records_changes_update",
};
}  // namespace journal

}  // namespace orvik
