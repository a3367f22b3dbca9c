// Relaying a query to upstream resolvers: every resolver over UDP, then every one over TCP.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "utils/wire.hpp"

namespace orvik {

inline constexpr std::chrono::milliseconds kUpstreamUdpTimeout{2000};
inline constexpr std::chrono::milliseconds kUpstreamTcpTimeout{5000};

enum class Transport { Udp, Tcp };

// Bounds the queries waiting on upstreams at once; the excess is counted and logged at most
// once a second.
class ForwardLimiter {
 public:
  explicit ForwardLimiter(std::uint32_t limit) : limit_(limit) {}
  [[nodiscard]] bool acquire() noexcept;
  void release() noexcept { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint32_t in_flight() const noexcept {
    return in_flight_.load(std::memory_order_relaxed);
  }

 private:
  std::uint32_t limit_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<std::uint64_t> refused_{0};
  log::Throttle throttle_;
};

// One attempt each. The query goes out under a fresh random ID from a fresh socket; only a
// well-formed reply from the resolver's address carrying that ID and the same question is
// accepted, and it is given back with the client's ID (RFC 5452 9.1).
[[nodiscard]] asio::awaitable<Result<Message>> forward_request_udp(Bytes query,
                                                                   SocketAddr resolver);
[[nodiscard]] asio::awaitable<Result<Message>> forward_request_tcp(Bytes query,
                                                                   SocketAddr resolver);

// Whether `reply` answers `sent`: a response, same ID, same question, and every section inside
// its bytes. What forwarding accepts; exposed for the fuzz target.
[[nodiscard]] bool acceptable_reply(Bytes sent, Bytes reply);

// The whole forwarding order; "Failed to resolve domain" when every attempt fails. A truncated
// UDP reply for a TCP client is fetched again from the same resolver over TCP.
[[nodiscard]] asio::awaitable<Result<Message>> forward_query(Bytes query,
                                                             const ServerConfig& config,
                                                             Transport client);

}  // namespace orvik
