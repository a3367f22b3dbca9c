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
#include "rr/rrtype.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik {

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The most any reply may hold: what a TCP frame can carry (RFC 1035 4.2.2).
inline constexpr std::size_t kMaxReply = 0xFFFF;

// Answers from prepared records (rr/record.hpp): one per entry of `records` up to the first of
// another type, each with its own TTL and RDATA, under TYPE `type`; a record that cannot be served
// fails the whole set with its fault. AA when `authoritative`. A set that would pass `limit` gives
// the header with TC set (RFC 2181 9) and is not read further. `buffer` is reused for its capacity.
[[nodiscard]] Result<Message> build_dns_response(const Query& q, std::span<const Record> records,
                                                 bool authoritative, std::uint16_t type,
                                                 Message buffer = {},
                                                 std::size_t limit = kMaxReply);

// The same, with AA set.
[[nodiscard]] Result<Message> build_generic_record_response(const Query& q,
                                                            std::span<const Record> records,
                                                            std::uint16_t type_code,
                                                            Message buffer = {});
// One SOA answer from its stored text.
[[nodiscard]] Result<Message> build_soa_response(const Query& q, std::string_view value,
                                                 std::uint32_t ttl);
// One answer per NS record of `records`, each with its own TTL.
[[nodiscard]] Result<Message> build_ns_response(const Query& q, std::span<const Record> records);

// NXDOMAIN, and NODATA (NOERROR, RFC 2308 2.2), with the zone's SOA and NS records in authority
// when `zone` is given (RFC 2308 3). Written into `buffer`, whose capacity is kept.
[[nodiscard]] std::optional<Message> build_nxdomain_response(const Query& q, const ZoneInfo* zone,
                                                             bool authoritative,
                                                             Message buffer = {});
[[nodiscard]] std::optional<Message> build_nodata_response(const Query& q, const ZoneInfo* zone,
                                                           bool authoritative, Message buffer = {});

// A record in wire form, owner written out in full (no compression), as a CNAME chain gathers
// them from the store and from upstream replies.
struct WireRecord {
  Message owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  Message rdata;
};
// The records of a CNAME chain in answer, with the RCODE of its last name (RFC 6604 2); in
// authority `authority`, then the SOA and NS records of `zone` when one is given (RFC 2308 3).
// TC set when the records pass `limit`.
[[nodiscard]] Message build_chain_response(const Query& q, std::span<const WireRecord> answers,
                                           bool authoritative, std::uint8_t rcode,
                                           std::span<const WireRecord> authority,
                                           const ZoneInfo* zone, Message buffer = {},
                                           std::size_t limit = kMaxReply);
// NOTIMP, never with AA; a bare header when the message is only a header (RFC 8906 8.1.4).
[[nodiscard]] std::optional<Message> build_not_implemented_response(const Query& q);
// RCODE 2, no records; for queries that could not be resolved.
[[nodiscard]] std::optional<Message> build_servfail_response(const Query& q);
// Header and question with `rcode`, no records and no OPT, flags by the shared policy, never AA;
// for replies that another layer may still sign (TSIG must be the last record).
[[nodiscard]] Message build_rcode_response(const Query& q, std::uint8_t rcode);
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
