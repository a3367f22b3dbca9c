// A stored record as the server serves it: the row's texts, and the type code and wire RDATA
// made from them once, when the store is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/wire.hpp"

namespace orvik {

struct Record {
  std::string value;  // as stored
  std::uint64_t ttl = 0;
  std::string record_type{};  // as stored
  // Made by prepare_record. `type` is 0 for rows that are never answered from the store (a type
  // outside the table, or one served from elsewhere); `fault` says why a row of a served type
  // cannot be served, and is empty when `rdata` holds its RDATA.
  std::uint16_t type = 0;
  Message rdata{};
  std::string fault{};
  // The rest is made from these three.
  friend bool operator==(const Record& a, const Record& b) {
    return a.value == b.value && a.ttl == b.ttl && a.record_type == b.record_type;
  }
};

// The fault of a record that no message can hold beside a header, a question and its owner.
inline constexpr std::string_view kFaultTooLong = "record too long for a DNS message";

// Fills `type`, `rdata` and `fault` from the row's texts and bounds the TTL (RFC 2181 8).
void prepare_record(Record& r);
// The same for a row read from the store under `owner`: a record that no message can hold beside
// a header, the question and its owner is faulted too. Nothing is logged: the store's findings
// report such rows once.
void prepare_stored_row(std::string_view owner, Record& r);
// The seed's A rows that still hold the DNS_DEFAULT_IP placeholder share one line, instead of a
// line each.
[[nodiscard]] bool holds_placeholder(std::string_view record_type, std::string_view value);
// Writes that line at the first call, and never again in this process.
void note_placeholder();
namespace detail {
// For tests: the placeholder line is written again at the next note_placeholder().
void forget_placeholder_note();
}  // namespace detail
// A prepared record, from the three texts of a row.
[[nodiscard]] Record stored_record(std::string value, std::uint64_t ttl, std::string type);

// One resource record in wire form: owner as given, TYPE, CLASS IN, TTL, RDLENGTH, RDATA. False,
// with nothing written, when the RDATA is longer than RDLENGTH can state.
[[nodiscard]] bool write_rr(WireWriter& w, Bytes owner, std::uint16_t type, std::uint32_t ttl,
                            Bytes rdata);
// A stored record under `owner` (wire form).
[[nodiscard]] bool write_record(WireWriter& w, Bytes owner, const Record& r);

}  // namespace orvik
