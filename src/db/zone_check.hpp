// What is wrong with stored zone data, found one owner at a time: rows that cannot be served, a
// CNAME beside other data or at a zone apex, an RRset whose rows disagree on the TTL, a zone
// without a usable SOA. The server logs each finding when it appears; `check` prints them all.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rr/record.hpp"

namespace orvik {

struct Finding {
  enum class Kind : std::uint8_t { Unservable, CnameBesideData, CnameAtApex, MixedTtl, BadSoa };
  Kind kind = Kind::Unservable;
  std::string owner;        // as the caller named it
  std::string record_type;  // the row's or the RRset's type
  std::string value;        // the row's value (Unservable only)
  std::string detail;       // what is wrong, in words
  // The line that reports it.
  [[nodiscard]] std::string line() const;
  // The same finding: what is wrong may be worded anew (other TTLs) while it stays.
  [[nodiscard]] bool same(const Finding& other) const noexcept {
    return kind == other.kind && owner == other.owner && record_type == other.record_type &&
           value == other.value;
  }
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Every finding of one owner's rows, prepared (prepare_record) with the TTLs they were stored
// with, in store order. An owner of NS rows is a zone apex.
[[nodiscard]] std::vector<Finding> check_owner(std::string_view owner,
                                               std::span<const Record> records);

// RFC 2181 5.2: the rows of one RRset (one type at one owner, rows that can be served) are
// served with the least TTL among them.
void lower_rrset_ttls(std::span<Record> records);

// Logs findings that appeared (Warn, target orvik_dns_server::db), one line each; the seed's
// rows that still hold the DNS_DEFAULT_IP placeholder share one line instead.
void log_findings(std::span<const Finding> appeared);

// Which findings stand now, so that each is reported when it appears and not again while it
// stays; one that goes and comes back is reported again. Owners are keyed as the findings name
// them. Safe from any thread.
class FindingLog {
 public:
  // Every owner was checked: gives the findings that were not standing before.
  [[nodiscard]] std::vector<Finding> whole(std::vector<Finding> found);
  // Only `checked` were: the same for them; other owners' findings stand as they were.
  [[nodiscard]] std::vector<Finding> owners(std::span<const std::string> checked,
                                            std::vector<Finding> found);

 private:
  using ByOwner = std::unordered_map<std::string, std::vector<Finding>>;
  static void appeared(const std::vector<Finding>* before, const std::vector<Finding>& now,
                       std::vector<Finding>& out);
  std::mutex mutex_;
  ByOwner standing_;
};

}  // namespace orvik
