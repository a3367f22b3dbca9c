// The sockets every worker serves, bound before any worker starts.
#pragma once

#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"

namespace orvik {

struct Listeners {
  int tcp = -1;          // one listener; each worker accepts on a duplicate of it
  std::vector<int> udp;  // one per worker, in one SO_REUSEPORT group
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  Listeners(Listeners&&) noexcept;
  Listeners& operator=(Listeners&&) noexcept;
  ~Listeners();
};

// Binds the TCP listener first, without sharing its address, so a second server on the same
// address fails here rather than share the port; then `workers` UDP sockets. An Io error, and
// an Error line naming the transport and the address, when a socket cannot be bound.
[[nodiscard]] Result<Listeners> bind_listeners(const ServerConfig& config, unsigned workers);
// The "listening" lines, once every listener of the server is bound.
void announce_listeners(const ServerConfig& config);

}  // namespace orvik
