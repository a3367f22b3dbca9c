// Every response the server writes itself. Builders are pure functions of their arguments,
// except the negative builders, which read the environment and the zone store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/config.hpp"
#include "db/zone_store.hpp"
#include "errors/errors.hpp"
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

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;

// Address answer. `type` is kTypeA (dotted quad, "Invalid IPv4 address: ") or kTypeAaaa (any
// form inet_pton takes, "Invalid IPv6 address: ").
[[nodiscard]] Result<Message> build_dns_response(Bytes query, std::string_view value,
                                                 std::uint32_t ttl, const ServerConfig& config,
                                                 std::uint16_t type = kTypeA);

// CNAME (5), PTR (12), MX (15) and TXT (16) from their stored presentation text.
[[nodiscard]] Result<Message> build_generic_record_response(Bytes query, std::string_view value,
                                                            std::uint32_t ttl,
                                                            std::uint16_t type_code);

[[nodiscard]] Result<Message> build_soa_response(Bytes query, std::string_view value,
                                                 std::uint32_t ttl);
// One answer per record whose type text is exactly "NS", each with its own TTL.
[[nodiscard]] Result<Message> build_ns_response(Bytes query, std::span<const Record> records);

// NXDOMAIN with the enclosing held zone's SOA and NS in authority. Reads the configuration and
// the zone store afresh.
[[nodiscard]] std::optional<Message> build_nxdomain_response(Bytes query, bool authoritative);
// NOERROR with an empty answer and the same authority section (RFC 2308 2.2).
[[nodiscard]] std::optional<Message> build_nodata_response(Bytes query, bool authoritative);
[[nodiscard]] std::optional<Message> build_not_implemented_response(Bytes query,
                                                                    bool authoritative);
// RCODE 2, no records; for queries that could not be resolved.
[[nodiscard]] std::optional<Message> build_servfail_response(Bytes query);

[[nodiscard]] Result<Message> build_ds_response(Bytes query, std::string_view text,
                                                std::uint32_t ttl);
[[nodiscard]] Result<Message> build_dnskey_response(Bytes query, std::string_view text,
                                                    std::uint32_t ttl);

// The most a UDP reply to this query may hold: 512 without OPT, else the advertised payload size
// but at least 512 (RFC 6891 6.2.5).
[[nodiscard]] std::size_t udp_reply_limit(Bytes query);
// The reply unchanged when it fits; otherwise header with TC set and answer and authority counts
// zeroed, the question, and the reply's OPT record if it has one (RFC 1035 4.2.1, RFC 6891 7).
[[nodiscard]] Message truncate_for_udp(Message reply, std::size_t limit);

}  // namespace orvik
