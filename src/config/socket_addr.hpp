// An IP address and port, parsed strictly from "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

struct SocketAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;

  // a.b.c.d:port for IPv4, [address]:port for IPv6.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// No host names, no surrounding spaces, no missing port.
[[nodiscard]] std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace orvik
