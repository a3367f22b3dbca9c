#include "dns/forward.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "utils/async.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// A UDP reply is read whole, however large (RFC 6891 6.2.5 lets resolvers send up to 65,535).
constexpr std::size_t kUdpReplyBuffer = 65535;

// Drawn from the kernel's generator a block at a time: as unpredictable, far fewer calls.
std::uint16_t random_id() {
  thread_local std::array<std::uint16_t, 128> pool{};
  thread_local std::size_t left = 0;
  if (left == 0) {
    if (getrandom(pool.data(), sizeof pool, 0) == static_cast<ssize_t>(sizeof pool)) {
      left = pool.size();
    } else {
      thread_local std::mt19937 gen{std::random_device{}()};
      return static_cast<std::uint16_t>(gen());
    }
  }
  return pool[--left];
}

// A buffer for one whole UDP reply. Every forward needs one and they are large, so each thread
// keeps a few that were given back instead of going to the allocator each time.
class ReplyBuffer {
 public:
  ReplyBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      // Not zero-filled: only the bytes received are read.
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpReplyBuffer);
    } else {
      data_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~ReplyBuffer() {
    auto& spare = spares();
    if (spare.size() < kKeep) spare.push_back(std::move(data_));
  }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  [[nodiscard]] std::uint8_t* get() const noexcept { return data_.get(); }

 private:
  static constexpr std::size_t kKeep = 16;
  static std::vector<std::unique_ptr<std::uint8_t[]>>& spares() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> s;
    return s;
  }
  std::unique_ptr<std::uint8_t[]> data_;
};

// The query as sent upstream: the same bytes under a fresh ID (RFC 5452 9.1).
Message with_id(Bytes msg, std::uint16_t id) {
  Message out(msg.begin(), msg.end());
  out[0] = static_cast<std::uint8_t>(id >> 8);
  out[1] = static_cast<std::uint8_t>(id);
  return out;
}

// Same question: labels compare without ASCII case (RFC 4343 3); label lengths, QTYPE and
// QCLASS compare exactly, so a type of 97 never passes for 65.
bool same_question(Bytes query, Bytes reply) {
  NameCursor q(query, kHeaderSize);
  NameCursor r(reply, kHeaderSize);
  Bytes ql;
  Bytes rl;
  while (q.next(ql)) {
    if (!r.next(rl) || ql.size() != rl.size() || !ascii_iequal(as_text(ql), as_text(rl))) {
      return false;
    }
  }
  if (!q.done() || r.next(rl) || !r.done() || q.end() != r.end()) return false;
  const Bytes qtail = query.subspan(q.end());
  const Bytes rtail = reply.subspan(r.end());
  return qtail.size() >= 4 && rtail.size() >= 4 &&
         std::equal(qtail.begin(), qtail.begin() + 4, rtail.begin());
}

// A reply is ours only when it is a response to our ID and our question (RFC 5452 9.1).
bool answers_query(Bytes sent, Bytes reply) {
  if (reply.size() < 12 || sent.size() < 12) return false;
  if ((reply[2] & 0x80) == 0) return false;
  if (reply[0] != sent[0] || reply[1] != sent[1]) return false;
  // The question must be the reply's own, not bytes that follow a header announcing none.
  if (reply[4] != sent[4] || reply[5] != sent[5]) return false;
  return same_question(sent, reply);
}

}  // namespace

namespace {

// What makes a reply to our query unfit to relay; nothing when it is fit. A client could not
// parse a malformed one; an opcode other than QUERY answers no question of ours; RFC 6891 6.1.1
// allows one OPT record, in the additional section.
std::optional<std::string_view> reply_fault(Bytes reply) {
  if (!is_well_formed_message(reply)) return "Upstream reply is malformed";
  if ((reply[2] & 0x78) != 0) return "Upstream reply has an opcode other than QUERY";
  if (scan_opt(reply).misplaced) return "Upstream reply has a misplaced OPT record";
  return std::nullopt;
}

}  // namespace

// It is relayed only when it is a message a client can parse.
bool acceptable_reply(Bytes sent, Bytes reply) {
  return answers_query(sent, reply) && !reply_fault(reply);
}

namespace {

// The client's ID, and its question exactly as it sent it: the upstream may have changed the
// letter case, and resolvers that randomise it compare it (the same length, as same_question
// checked).
Message for_client(Message reply, Bytes client_query) {
  reply[0] = client_query[0];
  reply[1] = client_query[1];
  if (const auto question = question_section(client_query)) {
    std::copy(question->begin(), question->end(), reply.begin() + kHeaderSize);
  }
  return reply;
}

Result<Message> io_fail(const asio::error_code& ec) {
  if (ec == asio::error::eof) return fail(DnsError::early_eof());
  return fail(DnsError::io(ec));
}

Result<Message> timed_out() {
  return fail(DnsError::io(std::make_error_code(std::errc::timed_out)));
}

// Failed attempts of each resolver, logged at most once per kFaultLogInterval with their count
// and the last cause, so that a dead upstream shows without a line per query.
class UpstreamFaults {
 public:
  void note(const SocketAddr& resolver, const DnsError& cause) {
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t count = 0;
    {
      const std::lock_guard lock(mutex_);
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.resolver == resolver; });
      if (it == entries_.end()) {
        entries_.push_back(Entry{resolver, 0, {}});
        it = std::prev(entries_.end());
      }
      ++it->count;
      if (it->logged && now - *it->logged < kFaultLogInterval) return;
      it->logged = now;
      count = std::exchange(it->count, 0);
    }
    log::warn(log::kDns, "Resolver {}: {} failed attempts in the last 10 s, last cause: {}",
              resolver, count, cause.display());
  }

 private:
  static constexpr std::chrono::seconds kFaultLogInterval{10};
  struct Entry {
    SocketAddr resolver;
    std::uint64_t count;
    std::optional<std::chrono::steady_clock::time_point> logged;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

UpstreamFaults& upstream_faults() {
  static UpstreamFaults faults;
  return faults;
}

// The attempt's result, its failure counted against the resolver.
Result<Message> noted(Result<Message> reply, const SocketAddr& resolver) {
  if (!reply) upstream_faults().note(resolver, reply.error());
  if (!reply) metrics::upstream_failed(resolver.to_string(), reply.error());
  return reply;
}

}  // namespace

bool ForwardLimiter::acquire() noexcept {
  if (in_flight_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  refused_.fetch_add(1, std::memory_order_relaxed);
  metrics::count(metrics::Event::ForwardRefused);
  if (throttle_.due()) {
    log::warn(log::kDns, "Forwarding limit of {} reached: {} queries answered SERVFAIL", limit_,
              refused_.exchange(0, std::memory_order_relaxed));
  }
  return false;
}

asio::awaitable<Result<Message>> forward_request_udp(Bytes query, SocketAddr resolver) {
  if (query.size() < 12) co_return fail(DnsError::protocol("Query too short to forward"));
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint target(resolver.ip, resolver.port);
  // Shared with the deadline's handler below, which may run after this frame is gone.
  const auto socket = std::make_shared<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  // The resolver's family, so IPv6 resolvers work too. The first send binds the socket to a
  // fresh random port (RFC 5452 10), as bind() to port 0 would, one system call sooner.
  socket->open(target.protocol(), ec);
  if (ec) co_return io_fail(ec);

  const Message sent = with_id(query, random_id());
  auto [send_ec, sent_bytes] = co_await socket->async_send_to(asio::buffer(sent), target, kAwait);
  (void)sent_bytes;
  if (send_ec) co_return io_fail(send_ec);

  // The deadline cancels the wait for a reply. (Racing the receive against a timer costs a
  // parallel group and its allocations for every forwarded query.) Before each receive the
  // deadline is checked, so one that passed between two receives is not missed.
  const auto deadline = std::chrono::steady_clock::now() + kUpstreamUdpTimeout;
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([socket](const asio::error_code& tec) {
    if (!tec) socket->cancel();
  });
  const ReplyBuffer buffer;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) co_return timed_out();
    asio::ip::udp::endpoint from;
    auto [recv_ec, n] = co_await socket->async_receive_from(
        asio::buffer(buffer.get(), kUdpReplyBuffer), from, kAwait);
    if (recv_ec == asio::error::operation_aborted) co_return timed_out();
    if (recv_ec) co_return io_fail(recv_ec);
    // Anything but the resolver's own answer to this query is dropped; the wait goes on.
    if (from != target) continue;
    const Bytes reply(buffer.get(), n);
    if (!answers_query(sent, reply)) continue;
    // The resolver's own answer, unfit to relay: this attempt has failed.
    if (const auto fault = reply_fault(reply))
      co_return fail(DnsError::protocol(std::string(*fault)));
    co_return for_client(Message(reply.begin(), reply.end()), query);
  }
}

asio::awaitable<Result<Message>> forward_request_tcp(Bytes query, SocketAddr resolver) {
  if (query.size() < 12) co_return fail(DnsError::protocol("Query too short to forward"));
  if (query.size() > 65535) co_return fail(DnsError::protocol("Query too long to forward"));
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint target(resolver.ip, resolver.port);
  asio::ip::tcp::socket socket(ex);

  auto connected = co_await with_timeout(socket.async_connect(target, kAwait), kUpstreamTcpTimeout);
  if (!connected) co_return timed_out();
  if (auto [ec] = *connected; ec) co_return io_fail(ec);

  const Message sent = with_id(query, random_id());
  const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(sent.size() >> 8),
                                           static_cast<std::uint8_t>(sent.size())};
  for (const Bytes part : {Bytes(length), Bytes(sent)}) {
    auto wrote = co_await with_timeout(
        asio::async_write(socket, asio::buffer(part.data(), part.size()), kAwait),
        kUpstreamTcpTimeout);
    if (!wrote) co_return timed_out();
    if (auto [wec, n] = *wrote; wec) co_return io_fail(wec);
  }

  std::array<std::uint8_t, 2> prefix{};
  auto got_len = co_await with_timeout(asio::async_read(socket, asio::buffer(prefix), kAwait),
                                       kUpstreamTcpTimeout);
  if (!got_len) co_return timed_out();
  if (auto [rec, n] = *got_len; rec) co_return io_fail(rec);
  Message reply(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (!reply.empty()) {
    auto got = co_await with_timeout(asio::async_read(socket, asio::buffer(reply), kAwait),
                                     kUpstreamTcpTimeout);
    if (!got) co_return timed_out();
    if (auto [rec, n] = *got; rec) co_return io_fail(rec);
  }
  if (!answers_query(sent, reply)) {
    co_return fail(DnsError::protocol("Upstream reply does not match the query"));
  }
  if (const auto fault = reply_fault(reply))
    co_return fail(DnsError::protocol(std::string(*fault)));
  co_return for_client(std::move(reply), query);
}

asio::awaitable<Result<Message>> forward_query(Bytes query, const ServerConfig& config,
                                               Transport client) {
  for (const auto& resolver : config.forwarders) {
    log::info(log::kDns, "Forwarding query to resolver: {}", resolver);
    auto reply = noted(co_await forward_request_udp(query, resolver), resolver);
    if (!reply) continue;
    log::info(log::kDns, "Received response from resolver: {}", resolver);
    const bool truncated = ((*reply)[2] & 0x02) != 0;
    if (truncated && client == Transport::Tcp) {
      // A TCP client cannot retry over a bigger transport: fetch the whole answer for it.
      if (auto full = noted(co_await forward_request_tcp(query, resolver), resolver)) {
        co_return full;
      }
    }
    co_return reply;
  }
  for (const auto& resolver : config.forwarders) {
    if (auto reply = noted(co_await forward_request_tcp(query, resolver), resolver)) {
      co_return reply;
    }
  }
  co_return fail(DnsError::protocol("Failed to resolve domain"));
}

}  // namespace orvik
