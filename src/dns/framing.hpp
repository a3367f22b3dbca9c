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

inline constexpr std::uint8_t kCd = 0x10;
// The most a message may hold: what a TCP frame's length can state (RFC 1035 4.2.2).
inline constexpr std::size_t kMaxMessage = 0xFFFF;

// The header bits of every reply the server builds, decided here alone. QR set; Opcode and RD
// copied (RFC 1035 4.1.1); AA when `authoritative` (the question lies in a zone held here) on
// NOERROR and NXDOMAIN replies only, never for class ANY (RFC 1034 3.7.1); TC clear (only a
// reply cut to its size limit has it); RA when this server offers recursion, that is has
// forwarders; CD copied (RFC 4035 3.1.6); the RCODE.
struct HeaderFlags {
  std::uint8_t hi = 0;
  std::uint8_t lo = 0;
};
[[nodiscard]] HeaderFlags reply_flags(const Query& q, bool authoritative, std::uint8_t rcode);

// Writes a response in one pass: header and question first, then records section by section,
// then the OPT record.
class ResponseWriter {
 public:
  // `buffer` is reused for its capacity. A record that would take the message past `limit` is
  // not written, nor anything after it: finish() then gives the header with TC set and no
  // records but the OPT (RFC 2181 9), so a huge set costs no more than what fits.
  ResponseWriter(const Query& q, bool authoritative, std::uint8_t rcode, Message buffer = {},
                 std::size_t limit = kMaxMessage);

  // One record; false, with nothing written, when RDLENGTH cannot hold the data or the
  // section's count is full.
  [[nodiscard]] bool answer(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  [[nodiscard]] bool authority(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  // `count` authority records written out beforehand, in one piece; false, with nothing
  // written, unless all of them fit, so that the caller can go on record by record.
  [[nodiscard]] bool authority_block(Bytes records, std::uint16_t count);
  // A record owned by the question name.
  [[nodiscard]] bool answer_here(std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
    return answer(kQuestionName, type, ttl, rdata);
  }
  // Appends the OPT record (this server's payload size, the query's DO bit) when the query had
  // one and hands over the bytes.
  [[nodiscard]] Message finish(std::uint8_t extended_rcode = 0) &&;

  [[nodiscard]] std::uint16_t answers() const noexcept { return ancount_; }
  [[nodiscard]] std::size_t size() const noexcept { return w_.size(); }
  // A record did not fit the limit.
  [[nodiscard]] bool truncated() const noexcept { return truncated_; }

 private:
  bool put(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  const Query& q_;
  WireWriter w_;
  std::size_t limit_;
  std::uint16_t ancount_ = 0;
  std::uint16_t nscount_ = 0;
  bool truncated_ = false;
};

// The reply was cut to its size limit (TC set).
[[nodiscard]] bool is_truncated(Bytes reply) noexcept;

// Protocol "Invalid question format": the query has no readable question to answer.
[[nodiscard]] DnsError bad_question();
// Protocol "Record data too long", for data that RDLENGTH cannot state.
[[nodiscard]] DnsError record_too_long();

// A complete response with one answer record owned by the question name.
[[nodiscard]] Result<Message> single_answer(const Query& q, bool authoritative, std::uint16_t type,
                                            std::uint32_t ttl, Bytes rdata);

// A name from stored text in wire form; Protocol "Name too long: " and the text when it would
// pass the 255 bytes a name may hold (RFC 1035 2.3.4), which no client could parse.
[[nodiscard]] Result<Message> stored_name(std::string_view text);

// SOA RDATA (RFC 1035 3.3.13): SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM after the two names.
using SoaNumbers = std::array<std::uint32_t, 5>;
[[nodiscard]] Result<Message> soa_rdata(std::string_view mname, std::string_view rname,
                                        const SoaNumbers& numbers);

}  // namespace orvik::framing
