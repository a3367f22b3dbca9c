// An IP address and port, parsed strictly from "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <fmt/format.h>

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

// The same text as to_string(), written straight into a log line: forwarded queries log their
// resolver twice each.
template <>
struct fmt::formatter<orvik::SocketAddr> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const orvik::SocketAddr& a, FormatContext& ctx) const {
    if (a.ip.is_v4()) {
      const auto b = a.ip.to_v4().to_bytes();
      return fmt::format_to(ctx.out(), "{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], a.port);
    }
    return fmt::format_to(ctx.out(), "[{}]:{}", a.ip.to_v6().to_string(), a.port);
  }
};
