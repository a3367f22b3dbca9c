#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>

#include "dns/builders.hpp"
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "utils/async.hpp"
#include "xfr/service.hpp"
#include "xfr/transfer.hpp"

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
asio::awaitable<Status> write_framed(tcp::socket& socket, const Message& message) {
  const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(message.size() >> 8),
                                           static_cast<std::uint8_t>(message.size())};
  const std::array<asio::const_buffer, 2> parts{asio::buffer(length), asio::buffer(message)};
  auto wrote = co_await with_timeout(asio::async_write(socket, parts, kAwait), kTcpReadTimeout);
  if (!wrote) co_return timed_out();
  if (auto [ec, n] = *wrote; ec) co_return io_status(ec);
  co_return Status{};
}

asio::awaitable<void> tcp_task(tcp::socket socket, tcp::endpoint peer, Worker& worker) {
  try {
    auto status = co_await handle_tcp_connection(std::move(socket), peer, worker);
    if (!status) log::warn(log::kHandlers, "TCP connection error: {}", status.error().display());
  } catch (const std::exception& e) {
    log::warn(log::kHandlers, "TCP connection error: {}", e.what());
  }
}

// At most one line a second, counting the errors it stands for: a loop out of descriptors
// fails every accept.
void log_accept_error(const asio::error_code& ec) {
  static std::atomic<std::uint64_t> count{0};
  static log::Throttle throttle;
  count.fetch_add(1, std::memory_order_relaxed);
  if (throttle.due()) {
    log::error(log::kHandlers, "TCP accept error: {} ({} since the last such line)", ec.message(),
               count.exchange(0, std::memory_order_relaxed));
  }
}

bool out_of_descriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

}  // namespace

// RFC 7766 6.2.1: a connection carries queries until the client closes it or stays idle; each
// is answered in order. A frame that gets no reply ends the connection.
asio::awaitable<Status> handle_tcp_connection(tcp::socket socket, tcp::endpoint peer,
                                              Worker& worker) {
  // The slot may close the socket from another loop to make room: it posts the close here,
  // where `alive` says whether the connection is still there.
  const auto alive = std::make_shared<tcp::socket*>(&socket);
  const auto slot = worker.connections->admit(
      peer.address(), [ex = socket.get_executor(), weak = std::weak_ptr(alive)] {
        asio::post(ex, [weak] {
          if (const auto s = weak.lock()) {
            asio::error_code ignored;
            (*s)->close(ignored);
          }
        });
      });
  // Over its client's bound, or every connection busy: closed at once.
  if (!slot) co_return Status{};

  const auto from = [&] { return handlers::endpoint_text(peer); };
  Message query;
  Message out;
  for (bool first = true;; first = false) {
    const auto deadline =
        std::chrono::steady_clock::now() + (first ? kTcpReadTimeout : kTcpIdleTimeout);
    std::array<std::uint8_t, 2> prefix{};
    if (auto s = co_await read_exactly(socket, prefix, deadline); !s) {
      // Between queries, a close or an idle client is the normal end of a connection, and so
      // is a close that made room for another.
      if (!first || slot->evicted()) co_return Status{};
      co_return s;
    }
    slot->busy();
    query.resize(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    if (auto s = co_await read_exactly(socket, query, deadline); !s) {
      if (slot->evicted()) co_return Status{};
      co_return s;
    }

    const auto received = std::chrono::steady_clock::now();
    const auto q = parse_query(query, worker.resolver.context().config.udp_payload_size,
                               !worker.resolver.context().config.forwarders.empty());
    if (q && worker.transfers != nullptr && worker.transfers->takes(*q)) {
      // Built off this loop: a large zone must not hold up its other clients.
      const auto replies = co_await worker.transfers->answer_tcp(query, peer.address());
      if (replies.empty()) co_return Status{};
      for (const Message& m : replies) {
        if (auto s = co_await write_framed(socket, m); !s) co_return s;
      }
      slot->idle();
      continue;
    }
    worker.resolver.new_batch();
    switch (handlers::screen_message(q, Transport::Tcp, from, worker.resolver, out)) {
      case handlers::Disposition::Drop:
        co_return Status{};
      case handlers::Disposition::Later: {
        auto reply = co_await worker.resolver.answer(query, Transport::Tcp);
        if (!reply) co_return fail(DnsError::protocol("SERVFAIL"));
        out = std::move(*reply);
        break;
      }
      case handlers::Disposition::Reply:
        break;
    }
    if (out.size() > 65535) co_return fail(DnsError::protocol("Reply too long for a TCP frame"));
    if (auto s = co_await write_framed(socket, out); !s) co_return s;
    metrics::query(metrics::Proto::Tcp, q->qtype, out);
    metrics::latency(std::chrono::steady_clock::now() - received);
    slot->idle();
  }
}

asio::awaitable<Status> run_tcp_server(Worker& worker) {
  tcp::acceptor& acceptor = worker.tcp;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    tcp::endpoint peer;
    auto [aec, socket] = co_await acceptor.async_accept(worker.io, peer, kAwait);
    if (aec) {
      if (aec == asio::error::operation_aborted) co_return Status{};
      log_accept_error(aec);
      if (out_of_descriptors(aec)) {
        // Accepting again at once would spin; this loop's UDP work must keep running.
        asio::steady_timer pause(ex, kAcceptBackoff);
        co_await pause.async_wait(kAwait);
      }
      continue;
    }
    asio::co_spawn(ex, tcp_task(std::move(socket), peer, worker), asio::detached);
  }
}

}  // namespace orvik
