// Pieces the two front ends share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "errors/errors.hpp"

namespace orvik::handlers {

// The two-byte length that frames a message on a TCP stream (RFC 1035 4.2.2); a Protocol error
// for a message longer than it can state.
inline Result<std::array<std::uint8_t, 2>> tcp_length_prefix(std::size_t size) {
  if (size > 0xFFFF) return fail(DnsError::protocol("Reply too long for a TCP frame"));
  return std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(size >> 8),
                                     static_cast<std::uint8_t>(size)};
}

}  // namespace orvik::handlers
