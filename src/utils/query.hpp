// One query read once: header, question and OPT record, for the checks, the pipeline and the
// builders alike. Built from the wire helpers' rules; no heap allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/wire.hpp"

namespace orvik {

// A name of at most 255 wire bytes as text: every label byte at most two characters (`\.`), so
// at most 506.
inline constexpr std::size_t kMaxNameText = 506;

struct Edns {
  // Absent when the record ends before its CLASS field is complete.
  std::optional<std::uint16_t> payload_size;
  std::uint8_t version = 0;
  bool do_bit = false;
};

struct Query {
  // User-provided, so that a value-initialised Query (std::optional's in-place one) leaves the
  // name buffers below unfilled too instead of clearing them.
  Query() noexcept {}

  Bytes wire;
  std::uint16_t id = 0;
  std::uint8_t flags_hi = 0;  // QR, Opcode, AA, TC, RD
  std::uint8_t flags_lo = 0;  // RA, Z, RCODE
  std::uint16_t qdcount = 0;
  // The first question, from offset 12 through QCLASS; empty when it cannot be read, and then
  // `question_fault` says why when its name broke a rule.
  Bytes question;
  NameCursor::Fault question_fault = NameCursor::Fault::None;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::optional<Edns> edns;
  // More than one OPT record, or one outside the additional section (RFC 6891 6.1.1).
  bool opt_misplaced = false;
  // The payload size this server advertises in its reply's OPT record.
  std::uint16_t advertised_payload = 1232;
  // This server offers recursion to the client: it has forwarders and the client may have
  // queries forwarded (DNS_FORWARD_ALLOW). RA in every reply built for it.
  bool recursion_available = false;

  [[nodiscard]] bool has_question() const noexcept { return !question.empty(); }
  // Presentation form as asked, no trailing dot; the root is "". Label bytes are kept as they
  // are (RFC 2181 11) but for `.` and `\`, written `\.` and `\\`, so that names compare label
  // by label. Not for logging as it is: see log::Name.
  [[nodiscard]] std::string_view name() const noexcept { return {name_.data(), name_len_}; }
  // The same in ASCII lower case: how names are looked up (RFC 4343 3).
  [[nodiscard]] std::string_view folded() const noexcept { return {folded_.data(), name_len_}; }
  [[nodiscard]] bool is_response() const noexcept { return (flags_hi & 0x80) != 0; }
  [[nodiscard]] std::uint8_t opcode() const noexcept { return (flags_hi >> 3) & 0x0F; }
  [[nodiscard]] bool rd() const noexcept { return (flags_hi & 0x01) != 0; }

  // Only the first name_len_ bytes are ever read; left unfilled, as clearing a kilobyte per
  // query costs more than reading the rest of it.
  std::array<char, kMaxNameText> name_;
  std::array<char, kMaxNameText> folded_;
  std::size_t name_len_ = 0;
};

// Nothing for a message shorter than a header. The question's name is walked by NameCursor; any
// byte value inside a label is a name.
[[nodiscard]] std::optional<Query> parse_query(Bytes wire, std::uint16_t advertised_payload = 1232,
                                               bool recursion_available = false);

}  // namespace orvik
