#include "handlers/tcp_limits.hpp"

#include <malloc.h>

#include <asio/ip/tcp.hpp>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace orvik {

namespace {

// After a burst this many connections large, freed memory goes back to the system once the last
// of them has closed: the allocator keeps it otherwise, and resident memory stays at the peak.
constexpr std::uint32_t kTrimAfter = 1024;

}  // namespace

void preallocate_socket_states(asio::io_context& io, std::size_t count,
                               const std::function<bool()>& give_up) {
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 64 == 0 && give_up()) break;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(s));
  }
}

std::shared_ptr<TcpConnections> TcpConnections::make(std::uint32_t total,
                                                     std::uint32_t per_client) {
  return std::shared_ptr<TcpConnections>(new TcpConnections(total, per_client));
}

TcpConnections::Slot::Slot(std::shared_ptr<TcpConnections> owner, asio::ip::address peer,
                           std::function<void()> close)
    : owner_(std::move(owner)), peer_(std::move(peer)), close_(std::move(close)) {}

TcpConnections::Slot::~Slot() {
  owner_->release(*this);
}

void TcpConnections::Slot::busy() {
  const std::lock_guard lock(owner_->mutex_);
  if (!listed_) return;
  owner_->idle_.erase(place_);
  listed_ = false;
}

void TcpConnections::Slot::idle() {
  const std::lock_guard lock(owner_->mutex_);
  if (listed_ || evicted_.load(std::memory_order_relaxed)) return;
  place_ = owner_->idle_.insert(owner_->idle_.end(), this);
  listed_ = true;
}

std::unique_ptr<TcpConnections::Slot> TcpConnections::admit(const asio::ip::address& peer,
                                                            std::function<void()> close) {
  std::function<void()> close_victim;
  std::unique_ptr<Slot> slot;
  {
    const std::lock_guard lock(mutex_);
    const auto mine = per_address_.find(peer);
    if (mine != per_address_.end() && mine->second >= per_client_) {
      note_refusal(false);
      return nullptr;
    }
    if (open_ >= total_) {
      if (idle_.empty()) {
        note_refusal(false);
        return nullptr;
      }
      Slot* victim = idle_.front();
      idle_.pop_front();
      victim->listed_ = false;
      victim->evicted_.store(true, std::memory_order_relaxed);
      --open_;
      if (const auto it = per_address_.find(victim->peer_); --it->second == 0) {
        per_address_.erase(it);
      }
      // Copied under the lock: the victim's slot may be gone once it is released.
      close_victim = victim->close_;
      note_refusal(true);
    }
    ++open_;
    ++per_address_[peer];
    ++since_trim_;
    slot.reset(new Slot(shared_from_this(), peer, std::move(close)));
    // A connection waiting for its first query is idle too.
    slot->place_ = idle_.insert(idle_.end(), slot.get());
    slot->listed_ = true;
  }
  if (close_victim) close_victim();
  return slot;
}

std::uint32_t TcpConnections::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

void TcpConnections::release(Slot& slot) {
  bool trim = false;
  {
    const std::lock_guard lock(mutex_);
    if (slot.listed_) idle_.erase(slot.place_);
    if (slot.evicted_.load(std::memory_order_relaxed)) return;
    --open_;
    if (const auto it = per_address_.find(slot.peer_); --it->second == 0) per_address_.erase(it);
    if (open_ == 0 && since_trim_ >= kTrimAfter) {
      since_trim_ = 0;
      trim = true;
    }
  }
  if (trim) malloc_trim(0);
}

// Called with the lock held; the line itself is written at most once a second.
void TcpConnections::note_refusal(bool evicted) {
  (evicted ? evictions_ : refusals_).fetch_add(1, std::memory_order_relaxed);
  if (throttle_.due()) {
    log::warn(log::kHandlers,
              "TCP connections at their limit ({} in all, {} per client): {} idle closed to "
              "admit new ones, {} new refused",
              total_, per_client_, evictions_.exchange(0, std::memory_order_relaxed),
              refusals_.exchange(0, std::memory_order_relaxed));
  }
}

}  // namespace orvik
