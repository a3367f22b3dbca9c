// The TCP connections open across every loop, within a total and a bound per client address
// (RFC 7766 6.2.2). At the total, the connection idle longest with no query in progress makes
// room for the new one (RFC 7766 6.2.3), so connections held open cannot lock new clients out.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "log/log.hpp"

namespace orvik {

class TcpConnections : public std::enable_shared_from_this<TcpConnections> {
 public:
  class Slot;
  // One loop's idle connections. A query's start and end touch only its own loop's shard, so
  // loops do not wait on one another per query; only admitting and closing a connection take
  // the table's lock.
  class Shard {
   private:
    friend class TcpConnections;
    std::mutex mutex_;
    Slot* head_ = nullptr;  // idle longest
    Slot* tail_ = nullptr;
  };

  // One admitted connection; released when destroyed. Used on its own loop only.
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // A query is being read or answered: the connection cannot be chosen to make room.
    void busy();
    // Waiting for the next query.
    void idle();
    // Closed to make room for another; its end is no failure.
    [[nodiscard]] bool evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }

   private:
    friend class TcpConnections;
    Slot(std::shared_ptr<TcpConnections> owner, Shard& shard, asio::ip::address peer,
         std::function<void()> close);
    // Under the shard's lock.
    void list();
    void unlist();
    std::shared_ptr<TcpConnections> owner_;
    Shard& shard_;
    asio::ip::address peer_;
    // Posts the close to the connection's own loop; called with no lock held.
    std::function<void()> close_;
    std::atomic<bool> evicted_{false};
    // In the shard's idle list, under its lock; the lists of all shards together are ordered
    // by the time each entered.
    bool listed_ = false;
    Slot* prev_ = nullptr;
    Slot* next_ = nullptr;
    std::chrono::steady_clock::time_point idle_since_;
  };

  [[nodiscard]] static std::shared_ptr<TcpConnections> make(std::uint32_t total,
                                                            std::uint32_t per_client);

  // A shard for one more loop; it lives as long as the table.
  [[nodiscard]] Shard& shard();

  // A slot for a new connection from `peer`, or nothing when it must be closed at once: its
  // address holds its bound already, or the total is reached with every connection busy.
  // `close` closes the connection from any thread (it posts to the connection's loop).
  [[nodiscard]] std::unique_ptr<Slot> admit(Shard& shard, const asio::ip::address& peer,
                                            std::function<void()> close);
  // On the table's first shard.
  [[nodiscard]] std::unique_ptr<Slot> admit(const asio::ip::address& peer,
                                            std::function<void()> close) {
    return admit(*first_, peer, std::move(close));
  }

  [[nodiscard]] std::uint32_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  TcpConnections(std::uint32_t total, std::uint32_t per_client);
  void release(Slot& slot);
  // Under the table's lock: takes the connection idle longest in any shard out of the counts
  // and hands over its close, or false when none is idle.
  bool evict_one(std::function<void()>& close);
  void forget(const asio::ip::address& peer);
  void note_refusal(bool evicted);

  const std::uint32_t total_;
  const std::uint32_t per_client_;
  // Admitting, closing and the per-address counts; taken before any shard's lock.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Shard>> shards_;
  Shard* const first_;
  std::atomic<std::uint32_t> open_{0};
  std::unordered_map<asio::ip::address, std::uint32_t> per_address_;
  // Connections admitted since memory was last handed back to the system.
  std::uint32_t since_trim_ = 0;
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> refusals_{0};
  log::Throttle throttle_;
};

// Asio keeps the state of every socket a loop ever had open at once for reuse, each allocated
// when first needed: after a burst of connections those states stay scattered among the freed
// connection memory and keep its pages resident. Made in one run before serving, up to `count`
// of them sit together instead. Opens and closes that many sockets; stops at the first failure,
// or when `give_up` (asked every 64 sockets) says so.
void preallocate_socket_states(asio::io_context& io, std::size_t count,
                               const std::function<bool()>& give_up);

}  // namespace orvik
