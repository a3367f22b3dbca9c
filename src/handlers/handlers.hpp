// The UDP and TCP front ends: they differ only in transport; what to answer is the pipeline's.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "errors/errors.hpp"

namespace orvik {

inline constexpr std::chrono::milliseconds kTcpReadTimeout{5000};
// How long accepting pauses when the process is out of file descriptors.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Return only when the socket cannot be bound (an Io error); otherwise run until cancelled.
[[nodiscard]] asio::awaitable<Status> run_udp_server(ServerConfig config);
[[nodiscard]] asio::awaitable<Status> run_tcp_server(ServerConfig config);

[[nodiscard]] asio::awaitable<Status> handle_udp_query(
    std::vector<std::uint8_t> query, asio::ip::udp::endpoint client,
    std::shared_ptr<asio::ip::udp::socket> socket, ServerConfig config);
[[nodiscard]] asio::awaitable<Status> handle_tcp_connection(asio::ip::tcp::socket socket,
                                                            asio::ip::tcp::endpoint peer,
                                                            ServerConfig config);

}  // namespace orvik
