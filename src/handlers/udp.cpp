#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>

#include "dns/builders.hpp"
#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "handlers/reply_order.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "xfr/service.hpp"
#include "xfr/transfer.hpp"

namespace orvik {

namespace {

using asio::ip::udp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// No datagram is larger; a bigger setting would only waste memory.
constexpr std::uint64_t kMaxDatagram = 65535;
// Datagrams taken per system call.
constexpr std::size_t kBatch = 32;
static_assert(kBatch <= kMaxGroupedReplies);
// Full batches read in a row before the loop's other work gets a turn. Each turn costs the
// loop a poll of its reactor (an epoll_wait), so turns come every few batches, not after each.
constexpr unsigned kBatchesPerTurn = 4;

udp::endpoint to_endpoint(const sockaddr_storage& sa) {
  udp::endpoint ep;
  const std::size_t len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(ep.data(), &sa, len);
  ep.resize(len);
  return ep;
}

// Sends what the loop could not send at once, waiting for room in the socket buffer.
asio::awaitable<void> send_later(udp::socket& socket, Message reply, udp::endpoint to) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(reply), to, kAwait);
  (void)n;
  if (ec) log::warn(log::kHandlers, "UDP query error: {}", DnsError::io(ec).display());
}

void send_now(udp::socket& socket, Message reply, const udp::endpoint& to) {
  const ssize_t n = ::sendto(socket.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT,
                             to.data(), static_cast<socklen_t>(to.size()));
  if (n >= 0) return;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    asio::co_spawn(socket.get_executor(), send_later(socket, std::move(reply), to), asio::detached);
    return;
  }
  log::warn(log::kHandlers, "UDP query error: {}",
            DnsError::io(std::error_code(errno, std::system_category())).display());
}

// A query that must wait: resolved in a task of its own on `worker`'s loop, which need not be the
// loop that received it: the kernel hands all of one client's datagrams to one socket, and what
// waits (forwarding above all) is the costly part. Any socket of the group sends the reply from
// the same address. `seen`: the receiving loop's snapshot, checked after the query came; `limit`:
// the reply's size limit, from the query as that loop read it.
asio::awaitable<void> answer_later(Worker& worker, Message wire, udp::endpoint client,
                                   bool may_forward, std::size_t limit, bool handed_over,
                                   std::shared_ptr<const ZoneSnapshot> seen, std::uint16_t qtype,
                                   std::chrono::steady_clock::time_point received) {
  try {
    // That loop's last check of the store may be older than this query.
    if (handed_over && !seen) worker.resolver.new_batch();
    auto reply =
        co_await worker.resolver.answer(wire, Transport::Udp, may_forward, std::move(seen));
    if (!reply) {
      log::warn(log::kHandlers, "UDP query error: {}", DnsError::protocol("SERVFAIL").display());
      co_return;
    }
    handlers::log_answer(Transport::Udp, client.data(), *reply);
    Message out = truncate_for_udp(std::move(*reply), limit);
    metrics::query(metrics::Proto::Udp, qtype, out);
    send_now(worker.udp, std::move(out), client);
    metrics::latency(std::chrono::steady_clock::now() - received);
  } catch (const std::exception& e) {
    log::warn(log::kHandlers, "UDP query error: {}", e.what());
  }
}

// Every datagram of one receive call, answered in place where no wait is needed.
struct Batch {
  std::array<mmsghdr, kBatch> in{};
  std::array<iovec, kBatch> in_iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::vector<std::uint8_t> buffers;
  std::size_t buffer_size = 0;

  std::array<mmsghdr, kBatch> out{};
  std::array<iovec, kBatch> out_iov{};
  std::array<Message, kBatch> replies;

  explicit Batch(std::size_t size)
      : buffers(std::max<std::size_t>(size, 1) * kBatch), buffer_size(size) {}

  // Makes the first `used` entries ready for the next receive; the kernel writes only into the
  // entries it filled.
  void arm(std::size_t used = kBatch) {
    for (std::size_t i = 0; i < used; ++i) {
      in_iov[i] = iovec{buffers.data() + i * std::max<std::size_t>(buffer_size, 1), buffer_size};
      in[i].msg_hdr = msghdr{};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      in[i].msg_len = 0;
    }
  }
};

// Sends the replies gathered for one batch in as few calls as the socket allows. True when it
// had to wait for room, letting the loop run other work meanwhile.
asio::awaitable<bool> flush(udp::socket& socket, Batch& b, std::size_t count) {
  std::size_t sent = 0;
  bool waited = false;
  while (sent < count) {
    const int n = ::sendmmsg(socket.native_handle(), b.out.data() + sent,
                             static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waited = true;
      auto [ec] = co_await socket.async_wait(udp::socket::wait_write, kAwait);
      if (ec) co_return waited;
      continue;
    }
    // One reply that cannot be sent (an unreachable client) must not hold up the rest.
    log::warn(log::kHandlers, "UDP query error: {}",
              DnsError::io(std::error_code(errno, std::system_category())).display());
    ++sent;
  }
  co_return waited;
}

}  // namespace

asio::awaitable<Status> run_udp_server(Worker& worker) {
  udp::socket& socket = worker.udp;
  const ServerConfig& config = worker.resolver.context().config;
  const auto size = static_cast<std::size_t>(std::min(config.max_packet_size, kMaxDatagram));
  Batch b(size);
  auto ex = co_await asio::this_coro::executor;
  socket.non_blocking(true);

  // Whether the socket may hold datagrams not yet read. Only this loop's thread runs its
  // reactor, so a datagram that arrives after a read found the queue empty is always reported
  // to the wait below; the one exception is a wait inside flush(), after which we read again.
  bool maybe_queued = true;
  b.arm();
  // Entries the last receive may have written into: those it filled and the one after.
  std::size_t written = 0;
  unsigned full_in_a_row = 0;
  while (true) {
    if (!maybe_queued) {
      worker.resolver.idle();
      auto [wec] = co_await socket.async_wait(udp::socket::wait_read, kAwait);
      if (wec) {
        if (wec == asio::error::operation_aborted) co_return Status{};
        log::error(log::kHandlers, "UDP receive error: {}", wec.message());
        continue;
      }
    }
    b.arm(written);
    const int got = ::recvmmsg(socket.native_handle(), b.in.data(), kBatch, MSG_DONTWAIT, nullptr);
    // A failed call received nothing: only its first entry may have been touched.
    written = got < 0 ? 1 : std::min(kBatch, static_cast<std::size_t>(got) + 1);
    if (got < 0) {
      const int err = errno;
      maybe_queued = err == EINTR;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        log::error(log::kHandlers, "UDP receive error: {}",
                   std::error_code(err, std::system_category()).message());
        // Errors queued by the kernel (an ICMP report for an earlier reply) come one at a time.
        maybe_queued = true;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }

    worker.resolver.new_batch();
    const auto received = std::chrono::steady_clock::now();
    std::size_t replies = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      // A datagram longer than the buffer arrives cut to it.
      const std::size_t len = std::min<std::size_t>(b.in[i].msg_len, size);
      const Bytes wire(static_cast<const std::uint8_t*>(b.in_iov[i].iov_base), len);
      const bool may_forward = config.may_forward(to_endpoint(b.from[i]).address());
      const auto q = parse_query(wire, config.udp_payload_size, may_forward);
      const auto* client = reinterpret_cast<const sockaddr*>(&b.from[i]);
      Message& out = b.replies[replies];
      const auto disposition =
          q && worker.transfers != nullptr && worker.transfers->takes(*q)
              ? handlers::screen_transfer(*q, to_endpoint(b.from[i]).address(), worker, out)
              : handlers::screen_message(q, Transport::Udp, client, worker.resolver, out);
      switch (disposition) {
        case handlers::Disposition::Drop:
          break;
        case handlers::Disposition::Later: {
          // Kept on this loop while it keeps up: a task handed to another loop wakes that loop's
          // thread, which costs more than a forwarded query itself. A full batch means this loop
          // falls behind, and its socket may be the one the kernel gives all of a busy client's
          // datagrams to: then the loops take the work in turn.
          Worker& target =
              static_cast<std::size_t>(got) == kBatch ? hand_over_target(worker) : worker;
          asio::co_spawn(
              target.io,
              answer_later(target, Message(wire.begin(), wire.end()), to_endpoint(b.from[i]),
                           may_forward, udp_reply_limit(*q), &target != &worker,
                           worker.resolver.batch_snapshot(), q->qtype, received),
              asio::detached);
          break;
        }
        case handlers::Disposition::Reply: {
          out = truncate_for_udp(std::move(out), udp_reply_limit(*q));
          if (out.empty()) break;
          metrics::query(metrics::Proto::Udp, q->qtype, out);
          b.out_iov[replies] = iovec{out.data(), out.size()};
          b.out[replies].msg_hdr = msghdr{};
          b.out[replies].msg_hdr.msg_name = &b.from[i];
          b.out[replies].msg_hdr.msg_namelen = b.in[i].msg_hdr.msg_namelen;
          b.out[replies].msg_hdr.msg_iov = &b.out_iov[replies];
          b.out[replies].msg_hdr.msg_iovlen = 1;
          ++replies;
          break;
        }
      }
    }
    // recvmmsg returns less than a full batch only when the queue ran empty.
    maybe_queued = static_cast<std::size_t>(got) == kBatch;
    group_by_destination(std::span(b.out.data(), replies));
    if (replies != 0 && co_await flush(socket, b, replies)) {
      // Waiting for room ran the loop's other work already.
      maybe_queued = true;
      full_in_a_row = 0;
    }
    metrics::latency(std::chrono::steady_clock::now() - received, replies);
    if (!maybe_queued) {
      full_in_a_row = 0;
    } else if (++full_in_a_row == kBatchesPerTurn) {
      // Timers, forwarded replies and TCP connections of this loop run before the next batch.
      full_in_a_row = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

}  // namespace orvik
