// Pieces the two front ends share.
#pragma once

#include <string>

#include "config/socket_addr.hpp"

namespace orvik::handlers {

template <typename Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  return SocketAddr{ep.address(), ep.port()}.to_string();
}

// Byte 2 of the header: QR is the top bit, OPCODE the next four.
inline bool is_response(std::uint8_t flags) {
  return (flags & 0x80) != 0;
}
inline bool is_standard_query(std::uint8_t flags) {
  return (flags & 0x78) == 0;
}

}  // namespace orvik::handlers
