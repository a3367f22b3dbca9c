// Relaying a query to upstream resolvers: every resolver over UDP, then every one over TCP.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik {

inline constexpr std::chrono::milliseconds kUpstreamUdpTimeout{2000};
inline constexpr std::chrono::milliseconds kUpstreamTcpTimeout{5000};

enum class Transport { Udp, Tcp };

// One attempt each. The query goes out under a fresh random ID; only a reply from the resolver's
// address carrying that ID and the same question is accepted, and it is given back with the
// client's ID (RFC 5452 9.1).
[[nodiscard]] asio::awaitable<Result<Message>> forward_request_udp(Bytes query,
                                                                   SocketAddr resolver);
[[nodiscard]] asio::awaitable<Result<Message>> forward_request_tcp(Bytes query,
                                                                   SocketAddr resolver);

// The whole forwarding order; "Failed to resolve domain" when every attempt fails. A truncated
// UDP reply for a TCP client is fetched again from the same resolver over TCP.
[[nodiscard]] asio::awaitable<Result<Message>> forward_query(Bytes query,
                                                             const ServerConfig& config,
                                                             Transport client);

}  // namespace orvik
