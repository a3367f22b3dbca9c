// Pieces the two front ends share.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <string>

#include "config/socket_addr.hpp"

namespace orvik::handlers {

// Every query task gets a strand of its own on the server's io_context, so tasks run in parallel
// on the worker threads while each one's operations stay serialised.
inline asio::strand<asio::io_context::executor_type> new_task_strand(
    const asio::any_io_executor& ex) {
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::make_strand(ctx.get_executor());
}

template <typename Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  return SocketAddr{ep.address(), ep.port()}.to_string();
}

// Byte 2 of the header: QR is the top bit, OPCODE the next four.
inline bool is_response(std::uint8_t flags) {
  return (flags & 0x80) != 0;
}
inline bool is_standard_query(std::uint8_t flags) {
  return (flags & 0x78) == 0;
}

}  // namespace orvik::handlers
