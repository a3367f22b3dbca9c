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
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "log/log.hpp"

namespace orvik {

class TcpConnections : public std::enable_shared_from_this<TcpConnections> {
 public:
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
    Slot(std::shared_ptr<TcpConnections> owner, asio::ip::address peer,
         std::function<void()> close);
    std::shared_ptr<TcpConnections> owner_;
    asio::ip::address peer_;
    // Posts the close to the connection's own loop; called with no lock held.
    std::function<void()> close_;
    std::atomic<bool> evicted_{false};
    bool listed_ = false;  // in the owner's idle list, under its lock
    std::list<Slot*>::iterator place_;
  };

  [[nodiscard]] static std::shared_ptr<TcpConnections> make(std::uint32_t total,
                                                            std::uint32_t per_client);

  // A slot for a new connection from `peer`, or nothing when it must be closed at once: its
  // address holds its bound already, or the total is reached with every connection busy.
  // `close` closes the connection from any thread (it posts to the connection's loop).
  [[nodiscard]] std::unique_ptr<Slot> admit(const asio::ip::address& peer,
                                            std::function<void()> close);

  [[nodiscard]] std::uint32_t open() const;

 private:
  TcpConnections(std::uint32_t total, std::uint32_t per_client)
      : total_(total), per_client_(per_client) {}
  void release(Slot& slot);
  void note_refusal(bool evicted);

  const std::uint32_t total_;
  const std::uint32_t per_client_;
  mutable std::mutex mutex_;
  std::uint32_t open_ = 0;
  std::unordered_map<asio::ip::address, std::uint32_t> per_address_;
  std::list<Slot*> idle_;  // longest idle first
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
