#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <exception>

#include "dns/builders.hpp"
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "log/log.hpp"
#include "utils/async.hpp"

namespace orvik {

namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

Status io_status(const asio::error_code& ec) {
  if (ec == asio::error::eof) return fail(DnsError::early_eof());
  return fail(DnsError::io(ec));
}

Status timed_out() {
  return fail(DnsError::io(std::make_error_code(std::errc::timed_out)));
}

// Reads exactly buffer.size() bytes before `deadline`.
asio::awaitable<Status> read_exactly(tcp::socket& socket, std::span<std::uint8_t> buffer,
                                     std::chrono::steady_clock::time_point deadline) {
  if (buffer.empty()) co_return Status{};
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return timed_out();
  auto got = co_await with_timeout(
      asio::async_read(socket, asio::buffer(buffer.data(), buffer.size()), kAwait), left);
  if (!got) co_return timed_out();
  if (auto [ec, n] = *got; ec) co_return io_status(ec);
  co_return Status{};
}

// A client that never reads its reply must not hold the task for ever.
asio::awaitable<Status> write_all(tcp::socket& socket, Bytes bytes) {
  auto wrote = co_await with_timeout(
      asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAwait), kTcpReadTimeout);
  if (!wrote) co_return timed_out();
  if (auto [ec, n] = *wrote; ec) co_return io_status(ec);
  co_return Status{};
}

asio::awaitable<void> tcp_task(tcp::socket socket, tcp::endpoint peer, ServerConfig config) {
  try {
    auto status = co_await handle_tcp_connection(std::move(socket), peer, std::move(config));
    if (!status) log::warn(log::kHandlers, "TCP connection error: {}", status.error().display());
  } catch (const std::exception& e) {
    log::warn(log::kHandlers, "TCP connection error: {}", e.what());
  }
}

bool out_of_descriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

}  // namespace

asio::awaitable<Status> handle_tcp_connection(tcp::socket socket, tcp::endpoint peer,
                                              ServerConfig config) {
  const auto deadline = std::chrono::steady_clock::now() + kTcpReadTimeout;
  std::array<std::uint8_t, 2> prefix{};
  if (auto s = co_await read_exactly(socket, prefix, deadline); !s) co_return s;
  std::vector<std::uint8_t> query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (auto s = co_await read_exactly(socket, query, deadline); !s) co_return s;

  auto reply = co_await handlers::answer_message(query, handlers::endpoint_text(peer), config,
                                                 Transport::Tcp);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!*reply) co_return Status{};
  const Message& message = **reply;

  if (message.size() > 65535) co_return fail(DnsError::protocol("Reply too long for a TCP frame"));
  const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(message.size() >> 8),
                                           static_cast<std::uint8_t>(message.size())};
  if (auto s = co_await write_all(socket, length); !s) co_return s;
  co_return co_await write_all(socket, message);
}

asio::awaitable<Status> run_tcp_server(ServerConfig config) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint local(config.bind_addr.ip, config.bind_addr.port);
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(DnsError::io(ec));
  log::info(log::kHandlers, "TCP DNS server listening on {}", config.bind_addr.to_string());

  while (true) {
    auto strand = new_strand(ex);
    auto [aec, socket] = co_await acceptor.async_accept(strand, kAwait);
    if (aec) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Status{};
      log::error(log::kHandlers, "TCP accept error: {}", aec.message());
      if (out_of_descriptors(aec)) {
        // Accepting again at once would spin; the UDP loop on this thread must keep running.
        asio::steady_timer pause(ex, kAcceptBackoff);
        co_await pause.async_wait(kAwait);
      }
      continue;
    }
    asio::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec) {
      log::error(log::kHandlers, "TCP accept error: {}", pec.message());
      continue;
    }
    asio::co_spawn(strand, tcp_task(std::move(socket), peer, config), asio::detached);
  }
}

}  // namespace orvik
