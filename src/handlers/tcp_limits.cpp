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

TcpConnections::TcpConnections(std::uint32_t total, std::uint32_t per_client)
    : total_(total),
      per_client_(per_client),
      first_(shards_.emplace_back(std::make_unique<Shard>()).get()) {}

std::shared_ptr<TcpConnections> TcpConnections::make(std::uint32_t total,
                                                     std::uint32_t per_client) {
  return std::shared_ptr<TcpConnections>(new TcpConnections(total, per_client));
}

TcpConnections::Shard& TcpConnections::shard() {
  const std::lock_guard lock(mutex_);
  return *shards_.emplace_back(std::make_unique<Shard>());
}

TcpConnections::Slot::Slot(std::shared_ptr<TcpConnections> owner, Shard& shard,
                           asio::ip::address peer, std::function<void()> close)
    : owner_(std::move(owner)), shard_(shard), peer_(std::move(peer)), close_(std::move(close)) {}

TcpConnections::Slot::~Slot() {
  owner_->release(*this);
}

void TcpConnections::Slot::list() {
  idle_since_ = std::chrono::steady_clock::now();
  prev_ = shard_.tail_;
  next_ = nullptr;
  (shard_.tail_ != nullptr ? shard_.tail_->next_ : shard_.head_) = this;
  shard_.tail_ = this;
  listed_ = true;
}

void TcpConnections::Slot::unlist() {
  (prev_ != nullptr ? prev_->next_ : shard_.head_) = next_;
  (next_ != nullptr ? next_->prev_ : shard_.tail_) = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

void TcpConnections::Slot::busy() {
  const std::lock_guard lock(shard_.mutex_);
  if (listed_) unlist();
}

void TcpConnections::Slot::idle() {
  const std::lock_guard lock(shard_.mutex_);
  if (listed_ || evicted_.load(std::memory_order_relaxed)) return;
  list();
}

bool TcpConnections::evict_one(std::function<void()>& close) {
  // Every shard's lock, in one order, so that the choice holds until the victim is marked.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards_.size());
  Slot* victim = nullptr;
  for (const auto& shard : shards_) {
    locks.emplace_back(shard->mutex_);
    if (Slot* front = shard->head_;
        front != nullptr && (victim == nullptr || front->idle_since_ < victim->idle_since_)) {
      victim = front;
    }
  }
  if (victim == nullptr) return false;
  victim->unlist();
  victim->evicted_.store(true, std::memory_order_relaxed);
  // Copied under its shard's lock: the victim's slot may be gone once that is released.
  const asio::ip::address peer = victim->peer_;
  close = victim->close_;
  locks.clear();
  open_.fetch_sub(1, std::memory_order_relaxed);
  forget(peer);
  note_refusal(true);
  return true;
}

void TcpConnections::forget(const asio::ip::address& peer) {
  if (const auto it = per_address_.find(peer); --it->second == 0) per_address_.erase(it);
}

std::unique_ptr<TcpConnections::Slot> TcpConnections::admit(Shard& shard,
                                                            const asio::ip::address& peer,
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
    if (open_.load(std::memory_order_relaxed) >= total_ && !evict_one(close_victim)) {
      note_refusal(false);
      return nullptr;
    }
    open_.fetch_add(1, std::memory_order_relaxed);
    ++per_address_[peer];
    ++since_trim_;
    slot.reset(new Slot(shared_from_this(), shard, peer, std::move(close)));
  }
  {
    // A connection waiting for its first query is idle too.
    const std::lock_guard lock(shard.mutex_);
    slot->list();
  }
  if (close_victim) close_victim();
  return slot;
}

void TcpConnections::release(Slot& slot) {
  {
    const std::lock_guard lock(slot.shard_.mutex_);
    if (slot.listed_) slot.unlist();
    // Marked under this lock; its counts went with the eviction.
    if (slot.evicted_.load(std::memory_order_relaxed)) return;
  }
  bool trim = false;
  {
    const std::lock_guard lock(mutex_);
    forget(slot.peer_);
    if (open_.fetch_sub(1, std::memory_order_relaxed) == 1 && since_trim_ >= kTrimAfter) {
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
