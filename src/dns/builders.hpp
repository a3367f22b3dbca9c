// Every response the server writes itself, from the query as read once (utils/query.hpp).
// Builders are pure functions of their arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "db/zone_store.hpp"
#include "errors/errors.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeDs = 43;
inline constexpr std::uint16_t kTypeDnskey = 48;
inline constexpr std::uint16_t kTypeAny = 255;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The RDATA of an address record, without allocating.
struct AddressRdata {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  [[nodiscard]] Bytes view() const noexcept { return {bytes.data(), size}; }
};
// kTypeA: dotted quad ("Invalid IPv4 address: "); kTypeAaaa: any form inet_pton takes
// ("Invalid IPv6 address: ").
[[nodiscard]] Result<AddressRdata> address_rdata(std::string_view value, std::uint16_t type);
// CNAME (5), PTR (12), NS (2), MX (15) and TXT (16) RDATA from stored presentation text.
[[nodiscard]] Result<Message> record_rdata(std::string_view value, std::uint16_t type);
// SOA RDATA from its stored text, every number checked.
[[nodiscard]] Result<Message> stored_soa_rdata(std::string_view value);

// Address answer: one record per entry of `records` (values of type `type`), AA when
// `authoritative`, RA set. `buffer` is reused for its capacity.
[[nodiscard]] Result<Message> build_dns_response(const Query& q, std::span<const Record> records,
                                                 bool authoritative, std::uint16_t type,
                                                 Message buffer = {});

// CNAME (5), PTR (12), MX (15) and TXT (16): one answer per record, from stored text.
[[nodiscard]] Result<Message> build_generic_record_response(const Query& q,
                                                            std::span<const Record> records,
                                                            std::uint16_t type_code,
                                                            Message buffer = {});
[[nodiscard]] Result<Message> build_soa_response(const Query& q, std::string_view value,
                                                 std::uint32_t ttl);
// One answer per record whose type text is exactly "NS", each with its own TTL.
[[nodiscard]] Result<Message> build_ns_response(const Query& q, std::span<const Record> records);

// NXDOMAIN, and NODATA (NOERROR, RFC 2308 2.2), with the zone's SOA and NS records in authority
// when `zone` is given (RFC 2308 3). Written into `buffer`, whose capacity is kept.
[[nodiscard]] std::optional<Message> build_nxdomain_response(const Query& q, const ZoneInfo* zone,
                                                             bool authoritative,
                                                             Message buffer = {});
[[nodiscard]] std::optional<Message> build_nodata_response(const Query& q, const ZoneInfo* zone,
                                                           bool authoritative, Message buffer = {});
// NOTIMP, never with AA; a bare header when the message is only a header (RFC 8906 8.1.4).
[[nodiscard]] std::optional<Message> build_not_implemented_response(const Query& q);
// RCODE 2, no records; for queries that could not be resolved.
[[nodiscard]] std::optional<Message> build_servfail_response(const Query& q);
// RCODE 5 for classes this server holds no data in.
[[nodiscard]] Message build_refused_response(const Query& q);
// RCODE 1 as a bare header: ID, opcode and RD copied, counts 0, no OPT (RFC 9619 4).
[[nodiscard]] Message build_formerr_response(const Query& q);
// BADVERS (extended RCODE 1, RFC 6891 6.1.3) for an EDNS version above 0.
[[nodiscard]] Message build_badvers_response(const Query& q);

[[nodiscard]] Result<Message> build_ds_response(const Query& q, std::string_view text,
                                                std::uint32_t ttl);
[[nodiscard]] Result<Message> build_dnskey_response(const Query& q, std::string_view text,
                                                    std::uint32_t ttl);

// The most a UDP reply to this query may hold: 512 without OPT, else the client's payload size
// (at least 512, RFC 6891 6.2.5) but no more than this server's own.
[[nodiscard]] std::size_t udp_reply_limit(const Query& q);
// The reply unchanged when it fits; otherwise header with TC set and answer and authority counts
// zeroed, the question, and the reply's OPT record if it has one (RFC 1035 4.2.1, RFC 6891 7).
[[nodiscard]] Message truncate_for_udp(Message reply, std::size_t limit);

}  // namespace orvik
