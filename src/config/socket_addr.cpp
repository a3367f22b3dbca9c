/*
 * Parses and prints an IP address with its port. The first character picks the form: a bracket
 * means IPv6, anything else IPv4, and inet_pton judges the address itself.
 */
#include "config/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace orvik {

std::string SocketAddr::to_string() const {
  return fmt::format("{}", *this);
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Five digits can still exceed a port, as 99999 does, hence the range test. Port 0 and leading
  // zeros pass.
  if (ec != std::errc{} || ptr != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:53" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6. The copy gives inet_pton its terminating null.
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddr{asio::ip::address_v6(bytes), *port};
  }
  // IPv6 without brackets, such as "::1:53", splits here into "::1" and 53, and inet_pton then
  // refuses the host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // inet_pton accepts only the strict dotted quad: no octal, no short forms, no spaces.
  asio::ip::address_v4::bytes_type bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddr{asio::ip::address_v4(bytes), *port};
}

}  // namespace orvik
