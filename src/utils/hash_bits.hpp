// A set of hashes that may answer "maybe" for one never added but never "no" for one that was:
// one bit per hash, only ever set, safe to set and test from any thread. A clear bit spares a
// look-up in a larger structure that is cold in the cache.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik {

class HashBits {
 public:
  // At least `bits` bits, rounded up to a power of two.
  explicit HashBits(std::size_t bits)
      : mask_(std::bit_ceil(std::max<std::size_t>(bits, 64)) - 1), words_((mask_ + 1) / 64) {}

  // Ordering is the caller's: a set bit guards nothing but the look-up it lets through.
  void mark(std::size_t hash) noexcept {
    words_[word(hash)].fetch_or(bit(hash), std::memory_order_relaxed);
  }
  [[nodiscard]] bool may_hold(std::size_t hash) const noexcept {
    return (words_[word(hash)].load(std::memory_order_relaxed) & bit(hash)) != 0;
  }
  [[nodiscard]] std::size_t size() const noexcept { return mask_ + 1; }

 private:
  [[nodiscard]] std::size_t word(std::size_t hash) const noexcept { return (hash & mask_) >> 6; }
  static std::uint64_t bit(std::size_t hash) noexcept { return std::uint64_t{1} << (hash & 63); }

  std::size_t mask_;
  std::vector<std::atomic<std::uint64_t>> words_;
};

}  // namespace orvik
