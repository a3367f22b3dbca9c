// The framing every built response shares: header from the query, the question copied byte for
// byte, answer records pointing at the question name, and the query's OPT record echoed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik::framing {

inline constexpr std::size_t kHeaderSize = 12;

// RFC 1035 4.1.1: byte 2 holds QR, Opcode, AA, TC, RD; byte 3 holds RA, Z, RCODE.
inline constexpr std::uint8_t kQr = 0x80;
inline constexpr std::uint8_t kAa = 0x04;
inline constexpr std::uint8_t kTc = 0x02;
inline constexpr std::uint8_t kRd = 0x01;
inline constexpr std::uint8_t kRa = 0x80;
// Answers from stored data: QR and AA; RD and RA clear.
inline constexpr std::uint8_t kStoredFlags = kQr | kAa;

inline constexpr std::uint16_t kClassIn = 1;

// What a response takes from its query.
struct Frame {
  Bytes query;
  Bytes question;
  bool opt = false;
};

// The question as copied: offset 12 through the first zero byte found there, then QTYPE and
// QCLASS. That zero byte may lie inside a label; the scan does not walk labels.
[[nodiscard]] std::optional<Frame> frame_query(Bytes query);
// The same, failing with "Invalid question format".
[[nodiscard]] Result<Frame> frame_or_error(Bytes query);
// A frame around a question the caller located itself.
[[nodiscard]] Frame frame_with(Bytes query, Bytes question);

// The query's RD bit and AA when `authoritative`, on top of QR.
[[nodiscard]] std::uint8_t echo_flags(Bytes query, bool authoritative);

// Header (ID and QDCOUNT copied, ARCOUNT 1 when the OPT record will follow) and question.
[[nodiscard]] WireWriter start_response(const Frame& frame, std::uint8_t flags_hi,
                                        std::uint8_t flags_lo, std::uint16_t ancount,
                                        std::uint16_t nscount);
// Appends the OPT record when the query had one and hands over the bytes.
[[nodiscard]] Message finish_response(WireWriter w, const Frame& frame);

// One record; false, with nothing written, when RDLENGTH cannot hold the data.
[[nodiscard]] bool put_record(WireWriter& w, Bytes owner, std::uint16_t type, std::uint32_t ttl,
                              Bytes rdata);
// Protocol "Record data too long", for data that RDLENGTH cannot state.
[[nodiscard]] DnsError record_too_long();
// One record owned by the question name (RFC 1035 4.1.4 pointer to offset 12).
[[nodiscard]] bool put_answer(WireWriter& w, std::uint16_t type, std::uint32_t ttl, Bytes rdata);

// A complete response with one answer record.
[[nodiscard]] Result<Message> single_answer(const Frame& frame, std::uint8_t flags_hi,
                                            std::uint8_t flags_lo, std::uint16_t type,
                                            std::uint32_t ttl, Bytes rdata);

// An answer from stored data (AA, no RA): the question is checked before the record data is made,
// so a bad question wins over bad data.
template <typename MakeRdata>
[[nodiscard]] Result<Message> stored_answer(Bytes query, std::uint16_t type, std::uint32_t ttl,
                                            MakeRdata&& make_rdata) {
  auto frame = frame_or_error(query);
  if (!frame) return fail(frame.error());
  auto rdata = make_rdata();
  if (!rdata) return fail(rdata.error());
  return single_answer(*frame, kStoredFlags, 0, type, ttl, *rdata);
}

// SOA RDATA (RFC 1035 3.3.13): SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM after the two names.
using SoaNumbers = std::array<std::uint32_t, 5>;
[[nodiscard]] Message soa_rdata(std::string_view mname, std::string_view rname,
                                const SoaNumbers& numbers);

}  // namespace orvik::framing
