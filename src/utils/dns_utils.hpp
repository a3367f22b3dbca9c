// Reading the question and the OPT record out of a raw query, and encoding names.
// None of these ever reads outside the message; malformed input gives absent or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/wire.hpp"

namespace orvik {

// The question name in presentation form, no trailing dot; the root is "".
[[nodiscard]] std::optional<std::string> extract_domain(Bytes query);
[[nodiscard]] std::optional<std::uint16_t> extract_query_type(Bytes query);
// The first question, from offset 12 through QTYPE and QCLASS, found by walking labels (every
// length byte is a label length); nothing when it runs past the end.
[[nodiscard]] std::optional<Bytes> question_section(Bytes msg);
// Uncompressed wire form; labels of 64 bytes or more are left out.
[[nodiscard]] Message encode_dns_name(std::string_view name);
[[nodiscard]] bool has_opt_record(Bytes query);
[[nodiscard]] std::optional<std::uint16_t> extract_edns_payload_size(Bytes query);
[[nodiscard]] bool extract_do_bit(Bytes query);
// The OPT record's EDNS version (RFC 6891 6.1.3), when the record reaches that far.
[[nodiscard]] std::optional<std::uint8_t> opt_version(Bytes query);
// All four of the above from one walk of the message: nothing when there is no OPT record.
struct OptFields {
  std::optional<std::uint16_t> payload_size;
  std::optional<std::uint8_t> version;
  bool do_bit = false;
};
[[nodiscard]] std::optional<OptFields> read_opt(Bytes query);
// Whether every section of the message can be walked inside its bytes: names (compression
// pointers pointing backwards only), fixed fields and RDATA lengths. What a relayed reply needs.
[[nodiscard]] bool is_well_formed_message(Bytes msg);

}  // namespace orvik
