// The framing every built response shares: header from the query, the question copied as asked,
// answer records pointing at the question name, and an OPT record when the query had one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/errors.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik::framing {

// RFC 1035 4.1.1: byte 2 holds QR, Opcode, AA, TC, RD; byte 3 holds RA, Z, RCODE.
inline constexpr std::uint8_t kQr = 0x80;
inline constexpr std::uint8_t kAa = 0x04;
inline constexpr std::uint8_t kTc = 0x02;
inline constexpr std::uint8_t kRd = 0x01;
inline constexpr std::uint8_t kRa = 0x80;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// Where the answer, authority and additional counts sit in the header.
inline constexpr std::size_t kAncountAt = 6;
inline constexpr std::size_t kNscountAt = 8;
inline constexpr std::size_t kArcountAt = 10;
// A compression pointer to the question name (RFC 1035 4.1.4).
inline constexpr std::array<std::uint8_t, 2> kQuestionName{0xC0, 0x0C};

// QR and RD copied (RFC 1035 4.1.1), AA when `authoritative`.
[[nodiscard]] std::uint8_t reply_flags(const Query& q, bool authoritative);

// Writes a response in one pass: header and question first, then records section by section,
// then the OPT record. Class ANY questions never get AA (RFC 1034 3.7.1).
class ResponseWriter {
 public:
  // `buffer` is reused for its capacity.
  ResponseWriter(const Query& q, std::uint8_t flags_hi, std::uint8_t flags_lo, Message buffer = {});

  // One record; false, with nothing written, when RDLENGTH cannot hold the data or the
  // section's count is full.
  [[nodiscard]] bool answer(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  [[nodiscard]] bool authority(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  // A record owned by the question name.
  [[nodiscard]] bool answer_here(std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
    return answer(kQuestionName, type, ttl, rdata);
  }
  // Appends the OPT record (this server's payload size, the query's DO bit) when the query had
  // one and hands over the bytes.
  [[nodiscard]] Message finish(std::uint8_t extended_rcode = 0) &&;

  [[nodiscard]] std::uint16_t answers() const noexcept { return ancount_; }
  [[nodiscard]] std::size_t size() const noexcept { return w_.size(); }

 private:
  bool put(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  const Query& q_;
  WireWriter w_;
  std::uint16_t ancount_ = 0;
  std::uint16_t nscount_ = 0;
};

// Protocol "Invalid question format": the query has no readable question to answer.
[[nodiscard]] DnsError bad_question();
// Protocol "Record data too long", for data that RDLENGTH cannot state.
[[nodiscard]] DnsError record_too_long();

// A complete response with one answer record owned by the question name.
[[nodiscard]] Result<Message> single_answer(const Query& q, std::uint8_t flags_hi,
                                            std::uint8_t flags_lo, std::uint16_t type,
                                            std::uint32_t ttl, Bytes rdata);

// A name from stored text in wire form; Protocol "Name too long: " and the text when it would
// pass the 255 bytes a name may hold (RFC 1035 2.3.4), which no client could parse.
[[nodiscard]] Result<Message> stored_name(std::string_view text);

// SOA RDATA (RFC 1035 3.3.13): SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM after the two names.
using SoaNumbers = std::array<std::uint32_t, 5>;
[[nodiscard]] Result<Message> soa_rdata(std::string_view mname, std::string_view rname,
                                        const SoaNumbers& numbers);

}  // namespace orvik::framing
