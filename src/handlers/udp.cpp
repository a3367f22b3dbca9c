#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "dns/builders.hpp"
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "log/log.hpp"
#include "utils/async.hpp"

namespace orvik {

namespace {

using asio::ip::udp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// No datagram is larger; a bigger setting would only waste memory.
constexpr std::uint64_t kMaxDatagram = 65535;

// Runs on the socket's own executor: the receive loop and every sender share one socket object,
// which is not safe for concurrent use from several threads.
asio::awaitable<Status> send_datagram(std::shared_ptr<udp::socket> socket, Message reply,
                                      udp::endpoint to) {
  auto [ec, n] = co_await socket->async_send_to(asio::buffer(reply), to, kAwait);
  (void)n;
  if (ec) co_return fail(DnsError::io(ec));
  co_return Status{};
}

asio::awaitable<void> udp_task(std::vector<std::uint8_t> query, udp::endpoint client,
                               std::shared_ptr<udp::socket> socket, ServerConfig config) {
  try {
    auto status =
        co_await handle_udp_query(std::move(query), client, std::move(socket), std::move(config));
    if (!status) log::warn(log::kHandlers, "UDP query error: {}", status.error().display());
  } catch (const std::exception& e) {
    log::warn(log::kHandlers, "UDP query error: {}", e.what());
  }
}

}  // namespace

asio::awaitable<Status> handle_udp_query(std::vector<std::uint8_t> query, udp::endpoint client,
                                         std::shared_ptr<udp::socket> socket, ServerConfig config) {
  auto reply = co_await handlers::answer_message(query, handlers::endpoint_text(client), config,
                                                 Transport::Udp);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!*reply) co_return Status{};

  Message datagram = truncate_for_udp(std::move(**reply), udp_reply_limit(query));
  auto ex = socket->get_executor();
  co_return co_await asio::co_spawn(
      ex, send_datagram(std::move(socket), std::move(datagram), client), asio::use_awaitable);
}

asio::awaitable<Status> run_udp_server(ServerConfig config) {
  auto ex = co_await asio::this_coro::executor;
  const udp::endpoint local(config.bind_addr.ip, config.bind_addr.port);
  auto socket = std::make_shared<udp::socket>(ex);
  asio::error_code ec;
  socket->open(local.protocol(), ec);
  if (!ec) socket->bind(local, ec);
  if (ec) co_return fail(DnsError::io(ec));
  log::info(log::kHandlers, "UDP DNS server listening on {}", config.bind_addr.to_string());

  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min(config.max_packet_size, kMaxDatagram)), 0);
  while (true) {
    udp::endpoint client;
    auto [rec, n] = co_await socket->async_receive_from(asio::buffer(buffer), client, kAwait);
    if (rec) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Status{};
      log::error(log::kHandlers, "UDP receive error: {}", rec.message());
      continue;
    }
    std::vector<std::uint8_t> query(buffer.begin(),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(n));
    asio::co_spawn(new_strand(ex), udp_task(std::move(query), client, socket, config),
                   asio::detached);
  }
}

}  // namespace orvik
