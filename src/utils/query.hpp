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

// RFC 1035 2.3.4: a name is at most 255 bytes in wire form, so its text is at most 254.
inline constexpr std::size_t kMaxNameText = 254;

struct Edns {
  // Absent when the record ends before its CLASS field is complete.
  std::optional<std::uint16_t> payload_size;
  std::uint8_t version = 0;
  bool do_bit = false;
};

struct Query {
  Bytes wire;
  std::uint16_t id = 0;
  std::uint8_t flags_hi = 0;  // QR, Opcode, AA, TC, RD
  std::uint8_t flags_lo = 0;  // RA, Z, RCODE
  std::uint16_t qdcount = 0;
  // The first question, from offset 12 through QCLASS, found by walking labels; empty when it
  // cannot be read.
  Bytes question;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::optional<Edns> edns;
  // The payload size this server advertises in its reply's OPT record.
  std::uint16_t advertised_payload = 1232;

  [[nodiscard]] bool has_question() const noexcept { return !question.empty(); }
  // Presentation form as asked, no trailing dot; the root is "".
  [[nodiscard]] std::string_view name() const noexcept { return {name_.data(), name_len_}; }
  // The same in ASCII lower case: how names are looked up (RFC 4343 3).
  [[nodiscard]] std::string_view folded() const noexcept { return {folded_.data(), name_len_}; }
  [[nodiscard]] bool is_response() const noexcept { return (flags_hi & 0x80) != 0; }
  [[nodiscard]] std::uint8_t opcode() const noexcept { return (flags_hi >> 3) & 0x0F; }
  [[nodiscard]] bool rd() const noexcept { return (flags_hi & 0x01) != 0; }

  std::array<char, kMaxNameText> name_{};
  std::array<char, kMaxNameText> folded_{};
  std::size_t name_len_ = 0;
};

// Nothing for a message shorter than a header. The question is read as extract_domain reads it
// (labels not valid UTF-8, or a name longer than 255 bytes, leave it unread); the OPT record as
// has_opt_record finds it.
[[nodiscard]] std::optional<Query> parse_query(Bytes wire, std::uint16_t advertised_payload = 1232);

}  // namespace orvik
