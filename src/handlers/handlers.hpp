// The UDP and TCP front ends: they differ only in transport; what to answer is the pipeline's.
// Every worker thread runs one event loop with a receive loop and an accept loop of its own, and
// answers on the thread that received.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "dns/pipeline.hpp"
#include "errors/errors.hpp"

namespace orvik {

// The first query of a connection must arrive within this; so must the reply be taken.
inline constexpr std::chrono::milliseconds kTcpReadTimeout{5000};
// Later queries on the same connection (RFC 7766 6.2.3).
inline constexpr std::chrono::milliseconds kTcpIdleTimeout{10000};
// How long accepting pauses when the process is out of file descriptors.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The sockets every worker serves, bound before any worker starts.
struct Listeners {
  int tcp = -1;          // one listener; each worker accepts on a duplicate of it
  std::vector<int> udp;  // one per worker, in one SO_REUSEPORT group
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  Listeners(Listeners&&) noexcept;
  Listeners& operator=(Listeners&&) noexcept;
  ~Listeners();
};

// Binds the TCP listener first, without sharing its address, so a second server on the same
// address fails here rather than share the port; then `workers` UDP sockets. Logs each
// "listening" line once. An Io error when a socket cannot be bound.
[[nodiscard]] Result<Listeners> bind_listeners(const ServerConfig& config, unsigned workers);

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
  Worker(std::shared_ptr<ServerContext> ctx, int udp_fd, int tcp_fd, WorkerSet* set = nullptr);
  asio::io_context io{1};
  Resolver resolver;
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
  // The workers a datagram's slow part may go to; nullptr: this one only.
  WorkerSet* set;
};

// Run until the worker's loop stops.
[[nodiscard]] asio::awaitable<Status> run_udp_server(Worker& worker);
[[nodiscard]] asio::awaitable<Status> run_tcp_server(Worker& worker);

[[nodiscard]] asio::awaitable<Status> handle_tcp_connection(asio::ip::tcp::socket socket,
                                                            asio::ip::tcp::endpoint peer,
                                                            Worker& worker);

}  // namespace orvik
