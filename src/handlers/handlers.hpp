// The UDP and TCP front ends: they differ only in transport; what to answer is the pipeline's.
// Each runs on one worker's loop (src/engine) and answers on the thread that received.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

#include "errors/errors.hpp"
#include "handlers/worker.hpp"

namespace orvik {

// The first query of a connection must arrive within this; so must the reply be taken.
inline constexpr std::chrono::milliseconds kTcpReadTimeout{5000};
// Later queries on the same connection (RFC 7766 6.2.3).
inline constexpr std::chrono::milliseconds kTcpIdleTimeout{10000};
// How long accepting pauses when the process is out of file descriptors.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Run until the worker's loop stops.
[[nodiscard]] asio::awaitable<Status> run_udp_server(Worker& worker);
[[nodiscard]] asio::awaitable<Status> run_tcp_server(Worker& worker);

}  // namespace orvik
