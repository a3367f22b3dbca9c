// What each loop of the per-core engine owns and its handlers run on: one worker per loop, with
// its own sockets and resolver, and the set of all of them, so that a loop can hand work to the
// others. The engine makes them; the handlers only use them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "dns/pipeline.hpp"
#include "handlers/tcp_limits.hpp"

namespace orvik {

namespace xfr {
class TransferService;
}

struct Worker;

// Every worker of the process, so that a loop can hand work to the others.
class WorkerSet {
 public:
  void add(Worker& w) { workers_.push_back(&w); }
  // The next in turn.
  [[nodiscard]] Worker& pick() noexcept {
    return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  }

 private:
  std::vector<Worker*> workers_;
  std::atomic<std::size_t> next_{0};
};

// One worker's loop and what it owns.
struct Worker {
  // `connections`: shared by every worker; nullptr: this worker's own, within the configuration's
  // bounds.
  Worker(std::shared_ptr<ServerContext> ctx, int udp_fd, int tcp_fd, WorkerSet* set = nullptr,
         std::shared_ptr<TcpConnections> connections = nullptr);
  asio::io_context io{1};
  Resolver resolver;
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
  // The workers a datagram's slow part may go to; nullptr: this one only.
  WorkerSet* set;
  std::shared_ptr<TcpConnections> connections;
  // Answers AXFR and IXFR; nullptr: they go the ordinary way.
  xfr::TransferService* transfers = nullptr;
};

// The loop that takes over work that must wait, received on `from`'s loop: the next in turn of
// its set, or `from` itself when it has none.
[[nodiscard]] inline Worker& hand_over_target(Worker& from) noexcept {
  return from.set != nullptr ? from.set->pick() : from;
}

}  // namespace orvik
