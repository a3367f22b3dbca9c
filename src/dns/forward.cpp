#include "dns/forward.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "utils/async.hpp"
#include "utils/dns_utils.hpp"
#include "utils/owned_socket.hpp"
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

// The socket of one UDP attempt: opened here, non-blocking and close-on-exec from the start, and
// handed to the loop's reactor only when the reply must be waited for. Asio's own ways of making
// a socket non-blocking each cost an ioctl, and a descriptor it did not open may be shared, so it
// would unregister it from epoll before closing: this one is nobody else's, so closing it removes
// it from epoll by itself.
class UpstreamSocket {
 public:
  UpstreamSocket() = default;
  UpstreamSocket(const UpstreamSocket&) = delete;
  UpstreamSocket& operator=(const UpstreamSocket&) = delete;
  ~UpstreamSocket() {
    if (!watched_ && fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] asio::error_code open(const asio::ip::udp& protocol) {
    fd_ = ::socket(protocol.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return {errno, std::system_category()};
    protocol_ = protocol;
    return {};
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool watched() const noexcept { return watched_.has_value(); }

  // Registers the socket with the loop's reactor, which closes it from then on.
  [[nodiscard]] asio::error_code watch(const asio::any_io_executor& ex) {
    if (watched_) return {};
    auto& socket = watched_.emplace(ex);
    asio::error_code ec;
    socket.assign(protocol_, fd_, ec);
    if (ec) {
      watched_.reset();
      return ec;
    }
    socket.mark_own();
    return {};
  }
  [[nodiscard]] asio::ip::udp::socket& socket() noexcept { return *watched_; }

 private:
  using Socket = OwnedSocket<asio::ip::udp::socket>;

  int fd_ = -1;
  asio::ip::udp protocol_ = asio::ip::udp::v4();
  std::optional<Socket> watched_;
};

// The pending UDP waits of one loop in deadline order, and the one timer that cancels those
// overdue: a timer per forwarded query costs its allocation, the timer queue and, for its
// cancellation, a handler run. One thread runs each loop, as it runs everything below.
class UdpDeadlines final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static asio::execution_context::id id;

  // Every loop is an io_context. Its timer service is made first, so it outlives this one.
  explicit UdpDeadlines(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

  static UdpDeadlines& of(const asio::any_io_executor& ex) {
    return asio::use_service<UdpDeadlines>(asio::query(ex, asio::execution::context));
  }

  // One wait, listed while it lives; at its deadline its socket's wait is cancelled.
  class Entry {
   public:
    Entry(UdpDeadlines& owner, asio::ip::udp::socket& socket, Clock::time_point at)
        : owner_(owner), socket_(socket), at_(at) {
      owner_.insert(*this);
    }
    ~Entry() { owner_.unlink(*this); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    [[nodiscard]] bool passed() const { return !listed_ || Clock::now() >= at_; }

   private:
    friend class UdpDeadlines;
    UdpDeadlines& owner_;
    asio::ip::udp::socket& socket_;
    Clock::time_point at_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool listed_ = false;
  };

 private:
  void shutdown() override {}

  void insert(Entry& e) {
    // Every wait has the same time limit, so the new one nearly always goes last.
    Entry* after = tail_;
    while (after != nullptr && after->at_ > e.at_) after = after->prev_;
    e.prev_ = after;
    e.next_ = after != nullptr ? after->next_ : head_;
    (e.next_ != nullptr ? e.next_->prev_ : tail_) = &e;
    (after != nullptr ? after->next_ : head_) = &e;
    e.listed_ = true;
    if (!armed_ || e.at_ < armed_at_) arm(e.at_);
  }

  void unlink(Entry& e) {
    if (!e.listed_) return;
    (e.prev_ != nullptr ? e.prev_->next_ : head_) = e.next_;
    (e.next_ != nullptr ? e.next_->prev_ : tail_) = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.listed_ = false;
  }

  // Left running when the list empties: it then fires once for nothing, cheaper than a cancel.
  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this, at](const asio::error_code& ec) {
      // Cancelled by a later arm, which waits in its place.
      if (ec || at != armed_at_) return;
      armed_ = false;
      const auto now = Clock::now();
      while (head_ != nullptr && head_->at_ <= now) {
        Entry& due = *head_;
        unlink(due);
        asio::error_code ignored;
        due.socket_.cancel(ignored);
      }
      if (head_ != nullptr) arm(head_->at_);
    });
  }

  asio::steady_timer timer_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  bool armed_ = false;
  Clock::time_point armed_at_{};
};

asio::execution_context::id UdpDeadlines::id;

// Sends `query` under `id` without copying it: the new ID and the rest of the query's bytes.
// Would-block comes back as an error like any other, for the caller to wait on.
asio::error_code send_with_id(int fd, Bytes query, std::uint16_t id,
                              const asio::ip::udp::endpoint& to) {
  std::array<std::uint8_t, 2> head{static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id)};
  std::array<iovec, 2> parts{iovec{head.data(), head.size()},
                             iovec{const_cast<std::uint8_t*>(query.data() + 2), query.size() - 2}};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = parts.data();
  msg.msg_iovlen = parts.size();
  while (::sendmsg(fd, &msg, 0) < 0) {
    if (errno != EINTR) return {errno, std::system_category()};
  }
  return {};
}

bool would_block(const asio::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

// Whether a datagram came from `target`: address and port.
bool same_endpoint(const sockaddr_storage& from, socklen_t len,
                   const asio::ip::udp::endpoint& target) {
  asio::ip::udp::endpoint ep;
  if (len > ep.capacity()) return false;
  std::memcpy(ep.data(), &from, len);
  ep.resize(len);
  return ep == target;
}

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

// A reply is ours only when it is a response to our ID and our question (RFC 5452 9.1). `sent`:
// the query as sent, or as the client sent it when `id` is the one it went out under.
bool answers_query(Bytes sent, std::uint16_t id, Bytes reply) {
  if (reply.size() < 12 || sent.size() < 12) return false;
  if ((reply[2] & 0x80) == 0) return false;
  if (reply[0] != static_cast<std::uint8_t>(id >> 8) || reply[1] != static_cast<std::uint8_t>(id))
    return false;
  // The question must be the reply's own, not bytes that follow a header announcing none.
  if (reply[4] != sent[4] || reply[5] != sent[5]) return false;
  return same_question(sent, reply);
}

bool answers_query(Bytes sent, Bytes reply) {
  return sent.size() >= 12 &&
         answers_query(sent, static_cast<std::uint16_t>((sent[0] << 8) | sent[1]), reply);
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

enum class Attempt { Sent, Answered };

// The Info lines of a UDP attempt, written as made once per resolver and thread: formatting the
// address costs more than the rest of the line.
void log_attempt(const SocketAddr& resolver, Attempt what) {
  if (!log::enabled(log::kDns, log::Level::Info)) return;
  struct Lines {
    SocketAddr resolver;
    std::string sent;
    std::string answered;
  };
  thread_local std::vector<Lines> made;
  auto it = std::find_if(made.begin(), made.end(),
                         [&](const Lines& l) { return l.resolver == resolver; });
  if (it == made.end()) {
    // The resolvers come from the configuration: a few. A list grown past that starts again.
    Lines lines{resolver, fmt::format("Forwarding query to resolver: {}", resolver),
                fmt::format("Received response from resolver: {}", resolver)};
    if (made.size() >= 16) made.clear();
    it = made.insert(made.end(), std::move(lines));
  }
  log::write(log::kDns, log::Level::Info, what == Attempt::Sent ? it->sent : it->answered);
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
  // The resolver's family, so IPv6 resolvers work too.
  UpstreamSocket socket;
  if (auto ec = socket.open(target.protocol())) co_return io_fail(ec);

  // The query under a fresh ID, sent from the buffer the client's query came in. The first send
  // binds the socket to a fresh random port (RFC 5452 10), as bind() to port 0 would, one system
  // call sooner. A fresh socket's send buffer is empty: a send that finds no room is rare.
  const std::uint16_t id = random_id();
  for (auto ec = send_with_id(socket.fd(), query, id, target); ec;
       ec = send_with_id(socket.fd(), query, id, target)) {
    if (!would_block(ec)) co_return io_fail(ec);
    if (auto wec = socket.watch(ex)) co_return io_fail(wec);
    auto [wait_ec] = co_await socket.socket().async_wait(asio::ip::udp::socket::wait_write, kAwait);
    if (wait_ec) co_return io_fail(wait_ec);
  }
  const auto deadline = std::chrono::steady_clock::now() + kUpstreamUdpTimeout;

  // The loop's other work goes first: a resolver nearby has often answered by then, and the reply
  // is read without registering the socket or waiting for it.
  co_await asio::post(ex, asio::use_awaitable);
  const ReplyBuffer buffer;
  // Once waited on: the loop's one timer cancels the wait when the deadline passes. Before each
  // wait the deadline is checked, so one that passed between two datagrams is not missed.
  std::optional<UdpDeadlines::Entry> waiting;
  while (true) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket.fd(), buffer.get(), kUdpReplyBuffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return io_fail(std::error_code(err, std::system_category()));
      }
      // Every datagram queued has been read: wait for the next.
      if (std::chrono::steady_clock::now() >= deadline) co_return timed_out();
      if (!socket.watched()) {
        if (auto ec = socket.watch(ex)) co_return io_fail(ec);
      }
      if (!waiting) waiting.emplace(UdpDeadlines::of(ex), socket.socket(), deadline);
      if (waiting->passed()) co_return timed_out();
      auto [wait_ec] =
          co_await socket.socket().async_wait(asio::ip::udp::socket::wait_read, kAwait);
      if (wait_ec == asio::error::operation_aborted) co_return timed_out();
      if (wait_ec) co_return io_fail(wait_ec);
      continue;
    }
    // Anything but the resolver's own answer to this query is dropped; the wait goes on.
    const Bytes reply(buffer.get(), static_cast<std::size_t>(n));
    if (!same_endpoint(from, from_len, target) || !answers_query(query, id, reply)) {
      metrics::count(metrics::Event::UpstreamReplyDropped);
      continue;
    }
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
    log_attempt(resolver, Attempt::Sent);
    auto reply = noted(co_await forward_request_udp(query, resolver), resolver);
    if (!reply) continue;
    log_attempt(resolver, Attempt::Answered);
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
