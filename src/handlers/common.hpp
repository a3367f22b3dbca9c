// Pieces the two front ends share.
#pragma once

#include <string>

#include "config/socket_addr.hpp"

namespace orvik::handlers {

template <typename Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  return SocketAddr{ep.address(), ep.port()}.to_string();
}

}  // namespace orvik::handlers
