#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <variant>

#include "dns/builders.hpp"
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "handlers/query.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "utils/async.hpp"
#include "utils/owned_socket.hpp"
#include "xfr/service.hpp"
#include "xfr/transfer.hpp"

// A connection is a plain object driven by callbacks on its loop: the first query is usually in
// the socket by the time it is accepted and is answered right there, and so is every query whose
// answer needs no waiting. Only a query that waits (a locked store, upstream resolvers, a zone
// transfer) or a reply the socket cannot take at once runs as a coroutine, for that step alone.
// Time limits on reads are kept by one coarse timer per loop over the connections in deadline
// order, not by a timer per read.

namespace orvik {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// One read takes at most this much: several common queries, so a pipelining client is read in
// few calls; a larger frame is gathered over several.
constexpr std::size_t kReadChunk = 16384;
// Connections accepted in one turn before the loop's other work gets its turn.
constexpr int kAcceptBatch = 32;
// A silent connection is closed at most this long after its limit, so that one timer event
// serves the deadlines that fall close together.
constexpr auto kSweepSlack = std::chrono::milliseconds(50);

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

Status io_status(const std::error_code& ec) {
  if (ec == asio::error::eof) return fail(DnsError::early_eof());
  return fail(DnsError::io(ec));
}

Status timed_out() {
  return fail(DnsError::io(std::make_error_code(std::errc::timed_out)));
}

void report(const Status& status) {
  if (!status) log::warn(log::kHandlers, "TCP connection error: {}", status.error().display());
}

// At most one line a second, counting the errors it stands for: a loop out of descriptors
// fails every accept.
void log_accept_error(const std::error_code& ec) {
  static std::atomic<std::uint64_t> count{0};
  static log::Throttle throttle;
  count.fetch_add(1, std::memory_order_relaxed);
  if (throttle.due()) {
    log::error(log::kHandlers, "TCP accept error: {} ({} since the last such line)", ec.message(),
               count.exchange(0, std::memory_order_relaxed));
  }
}

bool out_of_descriptors(int e) {
  return e == EMFILE || e == ENFILE;
}

// What a handler of a connection throws ends that connection only.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::warn(log::kHandlers, "TCP connection error: {}", e.what());
  }
}

// From accept4(SOCK_NONBLOCK), held by nothing else.
using AcceptedSocket = OwnedSocket<tcp::socket>;

class TcpLoop;
struct Conn;

// The connections of one loop waiting for input under the same time limit, in deadline order
// (each joins at the end with the same limit from now).
struct WaitList {
  Conn* head = nullptr;
  Conn* tail = nullptr;
};

// What a connection waits on outside the callbacks: one step of a query.
struct Later {
  Message query;
  std::uint16_t qtype;
  Clock::time_point received;
};
struct Transfer {
  Message query;
};
struct WriteRest {
  Message reply;
  std::size_t sent;  // of the frame: the length prefix and the reply
  std::uint16_t qtype;
  Clock::time_point received;
};
using SlowStep = std::variant<Later, Transfer, WriteRest>;

// RFC 7766 6.2.1: a connection carries queries until the client closes it or stays idle; each
// is answered in order. A frame that gets no reply ends the connection.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<TcpLoop> l, int fd, const tcp::endpoint& p);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  void start();
  // Reads what the socket holds and answers every complete frame in it.
  void read();
  void wait();
  void on_ready(const asio::error_code& ec);
  // The read for a frame ended without one: closed, failed or out of time.
  void read_failed(const Status& status);
  // Answers the complete frames at the start of `pending` (or of `fresh`, when nothing is
  // pending); false when the connection ended or went to a slow step.
  bool frames(Bytes fresh);
  enum class Outcome { Answered, Ended, Slow };
  Outcome answer(Bytes query);
  void answered();
  void go_slow(SlowStep step);
  void link();
  void unlink();

  std::shared_ptr<TcpLoop> loop;
  AcceptedSocket socket;
  tcp::endpoint peer;
  // The peer may have queries forwarded (ServerConfig::may_forward), found once per connection.
  bool may_forward;
  std::unique_ptr<TcpConnections::Slot> slot;
  Message pending;  // received bytes of a frame not complete yet
  Clock::time_point deadline;
  bool first = true;      // no query answered yet
  bool in_frame = false;  // a length prefix has been read: the slot is busy
  bool expired = false;   // closed by the loop's sweep
  Conn* prev = nullptr;
  Conn* next = nullptr;
  WaitList* list = nullptr;
};

class TcpLoop : public std::enable_shared_from_this<TcpLoop> {
 public:
  explicit TcpLoop(Worker& w) : worker(w), shard(w.connections->shard()), sweep(w.io) {}
  TcpLoop(const TcpLoop&) = delete;
  TcpLoop& operator=(const TcpLoop&) = delete;
  ~TcpLoop() {
    for (WaitList* l : {&first_query, &next_query}) {
      while (l->head != nullptr) l->head->unlink();
    }
  }

  void accepted(int fd, const tcp::endpoint& peer) {
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>(shared_from_this(), fd, peer);
    } catch (const std::exception& e) {
      // Not registered with the loop (epoll out of room, no memory): the descriptor is still ours.
      ::close(fd);
      log::warn(log::kHandlers, "TCP connection error: {}", e.what());
      return;
    }
    guarded([&] { c->start(); });
  }

  void link(Conn& c) {
    WaitList& l = c.first ? first_query : next_query;
    c.list = &l;
    c.prev = l.tail;
    c.next = nullptr;
    (l.tail != nullptr ? l.tail->next : l.head) = &c;
    l.tail = &c;
    arm(c.deadline);
  }

  // Closes the connections past their limits; the timer then waits for the next limit.
  void sweep_now() {
    armed_for = Clock::time_point::max();
    const auto now = Clock::now();
    for (WaitList* l : {&first_query, &next_query}) {
      while (l->head != nullptr && l->head->deadline <= now) {
        Conn& c = *l->head;
        c.unlink();
        c.expired = true;
        asio::error_code ignored;
        c.socket.close(ignored);
      }
    }
    for (WaitList* l : {&first_query, &next_query}) {
      if (l->head != nullptr) arm(l->head->deadline);
    }
  }

  Worker& worker;
  TcpConnections::Shard& shard;
  WaitList first_query;
  WaitList next_query;
  Message out;  // the reply being built, its capacity reused
  std::array<std::uint8_t, kReadChunk> input{};

 private:
  // The timer fires no later than `deadline` plus the slack; it is set again only when it would
  // fire too late for this deadline.
  void arm(Clock::time_point deadline) {
    if (armed_for <= deadline + kSweepSlack) return;
    armed_for = deadline + kSweepSlack;
    sweep.expires_at(armed_for);
    sweep.async_wait([self = weak_from_this()](const asio::error_code& ec) {
      const auto loop = self.lock();
      if (ec || loop == nullptr) return;
      loop->sweep_now();
    });
  }

  asio::steady_timer sweep;
  Clock::time_point armed_for = Clock::time_point::max();
};

Conn::Conn(std::shared_ptr<TcpLoop> l, int fd, const tcp::endpoint& p)
    : loop(std::move(l)),
      socket(loop->worker.io, p.protocol(), fd),
      peer(p),
      may_forward(loop->worker.resolver.context().config.may_forward(p.address())) {}

Conn::~Conn() {
  unlink();
}

void Conn::link() {
  if (list == nullptr) loop->link(*this);
}

void Conn::unlink() {
  if (list == nullptr) return;
  (prev != nullptr ? prev->next : list->head) = next;
  (next != nullptr ? next->prev : list->tail) = prev;
  prev = next = nullptr;
  list = nullptr;
}

void Conn::start() {
  // The slot may close the socket from another loop to make room: it posts the close here.
  slot = loop->worker.connections->admit(peer.address(),
                                         [ex = socket.get_executor(), weak = weak_from_this()] {
                                           asio::post(ex, [weak] {
                                             if (const auto c = weak.lock()) {
                                               asio::error_code ignored;
                                               c->socket.close(ignored);
                                             }
                                           });
                                         });
  // Over its client's bound, or every connection busy: closed at once.
  if (!slot) return;
  deadline = Clock::now() + kTcpReadTimeout;
  read();
}

void Conn::read() {
  auto& buf = loop->input;
  while (true) {
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) {
      if (!frames(Bytes(buf.data(), static_cast<std::size_t>(n)))) return;
      if (static_cast<std::size_t>(n) < buf.size()) break;
      // There may be more: read it after the loop's other work had a turn.
      asio::post(socket.get_executor(),
                 [self = shared_from_this()] { guarded([&] { self->read(); }); });
      return;
    }
    if (n == 0) return read_failed(io_status(asio::error::eof));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return read_failed(io_status(errno_code(errno)));
  }
  wait();
}

void Conn::wait() {
  link();
  socket.async_wait(tcp::socket::wait_read,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      guarded([&] { self->on_ready(ec); });
                    });
}

void Conn::on_ready(const asio::error_code& ec) {
  // The sweep or a close that made room may have come after the socket became readable.
  if (expired) return read_failed(timed_out());
  if (!ec && socket.is_open()) return read();
  unlink();
  read_failed(io_status(ec ? ec : asio::error::operation_aborted));
}

void Conn::read_failed(const Status& status) {
  // Between queries, a close or an idle client is the normal end of a connection, and so is a
  // close that made room for another.
  if (slot->evicted() || (!in_frame && !first)) return;
  report(status);
}

bool Conn::frames(Bytes fresh) {
  Bytes buf = fresh;
  const bool gathered = !pending.empty();
  if (gathered) {
    pending.insert(pending.end(), fresh.begin(), fresh.end());
    buf = pending;
  }
  std::size_t used = 0;
  bool live = true;
  while (buf.size() - used >= 2) {
    const std::size_t length = (std::size_t{buf[used]} << 8) | buf[used + 1];
    if (!in_frame) {
      slot->busy();
      in_frame = true;
    }
    if (buf.size() - used - 2 < length) break;
    const Bytes query = buf.subspan(used + 2, length);
    used += 2 + length;
    const auto outcome = answer(query);
    if (outcome == Outcome::Answered) {
      answered();
      continue;
    }
    if (outcome == Outcome::Slow) {
      // The step goes on with the bytes after this frame.
      Message rest(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.end());
      pending = std::move(rest);
      return false;
    }
    live = false;
    break;
  }
  if (!live) return false;
  if (gathered) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  } else {
    pending.assign(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.end());
  }
  return true;
}

// The reply is out: the next query has the idle limit from now.
void Conn::answered() {
  unlink();
  first = false;
  in_frame = false;
  slot->idle();
  deadline = Clock::now() + kTcpIdleTimeout;
}

Conn::Outcome Conn::answer(Bytes query) {
  Worker& worker = loop->worker;
  const auto received = Clock::now();
  const auto q = parse_query(query, worker.resolver.context().config.udp_payload_size, may_forward);
  if (q && worker.transfers != nullptr && worker.transfers->takes(*q)) {
    go_slow(Transfer{Message(query.begin(), query.end())});
    return Outcome::Slow;
  }
  worker.resolver.new_batch();
  Message& out = loop->out;
  switch (handlers::screen_message(q, Transport::Tcp, peer.data(), worker.resolver, out)) {
    case handlers::Disposition::Drop:
      return Outcome::Ended;
    case handlers::Disposition::Later:
      go_slow(Later{Message(query.begin(), query.end()), q->qtype, received});
      return Outcome::Slow;
    case handlers::Disposition::Reply:
      break;
  }
  const auto length = handlers::tcp_length_prefix(out.size());
  if (!length) {
    report(fail(length.error()));
    return Outcome::Ended;
  }
  std::array<iovec, 2> parts{iovec{const_cast<std::uint8_t*>(length->data()), length->size()},
                             iovec{out.data(), out.size()}};
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = parts.size();
  ssize_t n = -1;
  do {
    n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    report(io_status(errno_code(errno)));
    return Outcome::Ended;
  }
  const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (sent < out.size() + 2) {
    // The client is not taking its replies as fast: the rest waits, within the write limit.
    go_slow(WriteRest{out, sent, q->qtype, received});
    return Outcome::Slow;
  }
  metrics::query(metrics::Proto::Tcp, q->qtype, out);
  metrics::latency(Clock::now() - received);
  return Outcome::Answered;
}

// A client that never reads its reply must not hold the connection for ever.
asio::awaitable<Status> write_all(tcp::socket& socket, std::span<const asio::const_buffer> parts) {
  auto wrote = co_await with_timeout(asio::async_write(socket, parts, kAwait), kTcpReadTimeout);
  if (!wrote) co_return timed_out();
  if (auto [ec, n] = *wrote; ec) co_return io_status(ec);
  co_return Status{};
}

asio::awaitable<Status> write_framed(tcp::socket& socket, const Message& message,
                                     std::size_t sent = 0) {
  const auto length = handlers::tcp_length_prefix(message.size());
  if (!length) co_return fail(length.error());
  std::array<asio::const_buffer, 2> parts{asio::buffer(*length), asio::buffer(message)};
  if (sent >= 2) {
    parts[0] = asio::const_buffer();
    parts[1] += sent - 2;
  } else {
    parts[0] += sent;
  }
  co_return co_await write_all(socket, parts);
}

// True when the query was answered and the connection goes on.
asio::awaitable<Result<bool>> slow_step(Conn& c, SlowStep step) {
  Worker& worker = c.loop->worker;
  if (auto* t = std::get_if<Transfer>(&step)) {
    // Built off this loop: a large zone must not hold up its other clients.
    const auto replies =
        co_await worker.transfers->answer_tcp(std::move(t->query), c.peer.address());
    if (replies.empty()) co_return false;
    for (const Message& m : replies) {
      if (auto s = co_await write_framed(c.socket, m); !s) co_return fail(std::move(s.error()));
    }
    co_return true;
  }
  WriteRest w;
  if (auto* l = std::get_if<Later>(&step)) {
    auto reply =
        co_await worker.resolver.answer(std::move(l->query), Transport::Tcp, c.may_forward);
    if (!reply) co_return fail(DnsError::protocol("SERVFAIL"));
    handlers::log_answer(Transport::Tcp, c.peer.data(), *reply);
    w = WriteRest{std::move(*reply), 0, l->qtype, l->received};
  } else {
    w = std::move(std::get<WriteRest>(step));
  }
  if (auto s = co_await write_framed(c.socket, w.reply, w.sent); !s) {
    co_return fail(std::move(s.error()));
  }
  metrics::query(metrics::Proto::Tcp, w.qtype, w.reply);
  metrics::latency(Clock::now() - w.received);
  co_return true;
}

asio::awaitable<void> run_slow(std::shared_ptr<Conn> c, SlowStep step) {
  try {
    auto goes_on = co_await slow_step(*c, std::move(step));
    if (!goes_on) co_return report(Status(fail(std::move(goes_on.error()))));
    if (!*goes_on) co_return;
  } catch (const std::exception& e) {
    log::warn(log::kHandlers, "TCP connection error: {}", e.what());
    co_return;
  }
  guarded([&] {
    c->answered();
    // Frames that came with the query's are answered before reading more.
    if (c->frames({})) c->read();
  });
}

void Conn::go_slow(SlowStep step) {
  unlink();
  asio::co_spawn(socket.get_executor(), run_slow(shared_from_this(), std::move(step)),
                 asio::detached);
}

}  // namespace

asio::awaitable<Status> run_tcp_server(Worker& worker) {
  tcp::acceptor& acceptor = worker.tcp;
  const auto loop = std::make_shared<TcpLoop>(worker);
  while (true) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (ec == asio::error::operation_aborted) co_return Status{};
    // Every loop waits on the same listener: the connection may be taken already.
    for (int i = 0; i < kAcceptBatch; ++i) {
      tcp::endpoint peer;
      socklen_t size = static_cast<socklen_t>(peer.capacity());
      const int fd =
          ::accept4(acceptor.native_handle(), peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        peer.resize(size);
        loop->accepted(fd, peer);
        continue;
      }
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      // The client gave up before it was taken.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      log_accept_error(errno_code(e));
      if (out_of_descriptors(e)) {
        // Accepting again at once would spin; this loop's UDP work must keep running.
        asio::steady_timer pause(worker.io, kAcceptBackoff);
        co_await pause.async_wait(kAwait);
      }
      break;
    }
  }
}

}  // namespace orvik
