// Time limits on single asynchronous operations.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace orvik {

// A new strand on the io_context behind `ex`. Tasks get one each, so they run in parallel on the
// worker threads while each one's operations stay serialised; a strand made from `ex` itself
// would nest in its strand and serialise them all.
inline asio::strand<asio::io_context::executor_type> new_strand(const asio::any_io_executor& ex) {
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::make_strand(ctx.get_executor());
}

// The operation's result, or nothing when `limit` ran out first (the operation is cancelled).
// Operations should report errors as values (as_tuple), so only the winner's result matters.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) ||
                          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

}  // namespace orvik
