#include "engine/listeners.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <cerrno>
#include <utility>

#include "log/log.hpp"
#include "utils/owned_fd.hpp"

namespace orvik {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

Result<int> bound_socket(const ServerConfig& config, int type, bool share_port) {
  const asio::ip::udp::endpoint ep(config.bind_addr.ip, config.bind_addr.port);
  // Owns the descriptor through the early returns below; each error is built from errno before the
  // close on leaving can change it.
  OwnedFd s(::socket(ep.protocol().family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return fail(DnsError::io(last_error()));
  const int one = 1;
  // Lets a restarted server bind while old connections of its port linger in TIME_WAIT.
  if (type == SOCK_STREAM &&
      ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(DnsError::io(last_error()));
  }
  if (ep.address().is_v6() &&
      ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail(DnsError::io(last_error()));
  }
  // Must precede bind(), and each socket of the group needs it.
  if (share_port && ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail(DnsError::io(last_error()));
  }
  if (::bind(s.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    return fail(DnsError::io(last_error()));
  }
  if (type == SOCK_STREAM && ::listen(s.get(), SOMAXCONN) != 0) {
    return fail(DnsError::io(last_error()));
  }
  return s.release();
}

}  // namespace

// Leaves the source with -1 and no UDP sockets, so its destructor closes nothing.
Listeners::Listeners(Listeners&& o) noexcept
    : tcp(std::exchange(o.tcp, -1)), udp(std::exchange(o.udp, {})) {}

Listeners& Listeners::operator=(Listeners&& o) noexcept {
  if (this != &o) {
    // Takes the descriptors held so far and closes them at the end of this block.
    Listeners old(std::move(*this));
    tcp = std::exchange(o.tcp, -1);
    udp = std::exchange(o.udp, {});
  }
  return *this;
}

Listeners::~Listeners() {
  if (tcp >= 0) ::close(tcp);
  for (const int fd : udp) {
    // An entry of -1 marks a socket whose ownership has passed elsewhere.
    if (fd >= 0) ::close(fd);
  }
}

Result<Listeners> bind_listeners(const ServerConfig& config, unsigned workers) {
  Listeners l;
  const auto failed = [&](std::string_view transport, DnsError e) {
    log::error(log::kHandlers, "Could not bind {} socket on {}: {}", transport,
               config.bind_addr.to_string(), e.display());
    return fail(std::move(e));
  };
  auto tcp = bound_socket(config, SOCK_STREAM, false);
  if (!tcp) return failed("TCP", std::move(tcp.error()));
  l.tcp = *tcp;
  for (unsigned i = 0; i < workers; ++i) {
    auto udp = bound_socket(config, SOCK_DGRAM, workers > 1);
    if (!udp) return failed("UDP", std::move(udp.error()));
    l.udp.push_back(*udp);
  }
  return l;
}

void announce_listeners(const ServerConfig& config) {
  log::info(log::kLifecycle, "TCP DNS server listening on {}", config.bind_addr.to_string());
  log::info(log::kLifecycle, "UDP DNS server listening on {}", config.bind_addr.to_string());
}

}  // namespace orvik
