// Reading the question and the OPT record out of a raw message, and encoding names. Every name
// is walked by NameCursor (utils/wire.hpp), so all of them follow one set of rules. None of these
// ever reads outside the message; malformed input gives absent or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/wire.hpp"

namespace orvik {

// Move `r` past one question, or one resource record (giving its TYPE); a name that breaks a rule
// or a field past the end fails the reader.
[[nodiscard]] bool skip_question(WireReader& r);
[[nodiscard]] std::optional<std::uint16_t> skip_record(WireReader& r);

// The first question, from offset 12 through QTYPE and QCLASS; nothing when its name breaks a
// rule or the section runs past the end.
[[nodiscard]] std::optional<Bytes> question_section(Bytes msg);
// Uncompressed wire form of a name in presentation form, as stored: `\X` and `\DDD` escapes
// read (a stored owner `a\.b.ex` has the label "a.b"), as the record encoders read them;
// empty labels and labels of 64 bytes or more are left out.
[[nodiscard]] Message encode_dns_name(std::string_view name);

// The fields of an OPT record (RFC 6891 6.1.2), each present only when the record reaches past it.
struct OptFields {
  std::optional<std::uint16_t> payload_size;
  std::optional<std::uint8_t> version;
  bool do_bit = false;
};
struct OptScan {
  // The additional section's OPT record: a root owner and TYPE 41.
  std::optional<OptFields> opt;
  // A second OPT record, or a TYPE 41 record in the answer or authority section: RFC 6891 6.1.1
  // allows one, in the additional section only.
  bool misplaced = false;
};
// One walk of the message: QDCOUNT questions, the answer and authority records, then the
// additional section. Where the sections cannot be walked, what was found before stands.
[[nodiscard]] OptScan scan_opt(Bytes msg);
// The same walk, with the first question already known to end at `first_question_end`.
[[nodiscard]] OptScan scan_opt(Bytes msg, std::size_t first_question_end);

// Whether every section of the message can be walked inside its bytes: names, fixed fields and
// RDATA lengths. What a relayed reply needs.
[[nodiscard]] bool is_well_formed_message(Bytes msg);

}  // namespace orvik
