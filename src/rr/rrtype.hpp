// The record types of the store's table: one descriptor each, used by the store's reader, the
// builders and the pipeline. Adding a type is one entry in rrtype.cpp and its encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeNaptr = 35;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeDs = 43;
inline constexpr std::uint16_t kTypeSshfp = 44;
inline constexpr std::uint16_t kTypeRrsig = 46;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeDnskey = 48;
inline constexpr std::uint16_t kTypeTlsa = 52;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kTypeCaa = 257;

// Presentation text to wire RDATA; the error's text says what is wrong with the value.
using RdataEncoder = Result<Message> (*)(std::string_view value);

struct RrType {
  std::string_view mnemonic;  // as the table's record_type holds it
  std::uint16_t code;
  // Null for types the table accepts but that are never answered from it (DS and DNSKEY come
  // from the configuration; RRSIG and NSEC are not served).
  RdataEncoder encode;
  // The RDATA holds names, written uncompressed (RFC 3597 4).
  bool holds_names;
};

// Every type the table accepts, in the order of its CHECK list; kRrTypeCount of them.
inline constexpr std::size_t kRrTypeCount = 17;
[[nodiscard]] std::span<const RrType> rr_types() noexcept;
// Exact mnemonic (upper case, as the table's CHECK has it); nullptr for anything else.
[[nodiscard]] const RrType* rr_type(std::string_view mnemonic) noexcept;
[[nodiscard]] const RrType* rr_type(std::uint16_t code) noexcept;

// RFC 2181 8: a TTL is at most 2^31 - 1; larger stored values are served as that.
inline constexpr std::uint32_t kMaxTtl = 0x7FFFFFFF;

}  // namespace orvik
