// Bounds-checked reading and writing of DNS wire data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvik {

using Message = std::vector<std::uint8_t>;
using Bytes = std::span<const std::uint8_t>;

// ID, flags and the four counts (RFC 1035 4.1.1).
inline constexpr std::size_t kHeaderSize = 12;

// Every read past the end returns 0 (or an empty span) and leaves the reader failed, so callers
// check `ok()` once after a run of reads.
class WireReader {
 public:
  explicit WireReader(Bytes data, std::size_t pos = 0) : data_(data), pos_(pos) {
    if (pos_ > data_.size()) fail();
  }

  std::uint8_t u8() {
    if (!ok_ || data_.size() - pos_ < 1) return fail(), 0;
    return data_[pos_++];
  }
  std::uint16_t u16() {
    if (!ok_ || data_.size() - pos_ < 2) return fail(), 0;
    const auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    const std::uint32_t lo = u16();
    return (hi << 16) | lo;
  }
  Bytes bytes(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) return fail(), Bytes{};
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { (void)bytes(n); }

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return ok_ ? data_.size() - pos_ : 0; }
  [[nodiscard]] bool at_end() const noexcept { return !ok_ || pos_ >= data_.size(); }
  [[nodiscard]] Bytes data() const noexcept { return data_; }
  // Leaves the reader failed, as a read past the end would.
  void fail() noexcept {
    ok_ = false;
    pos_ = data_.size();
  }

 private:
  Bytes data_;
  std::size_t pos_;
  bool ok_ = true;
};

// RFC 1035 2.3.4: a label holds at most 63 bytes, a name at most 255 in wire form.
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;

// Walks one name of a message label by label, under the one set of rules every reader of names
// here shares (RFC 1035 4.1.4): a length byte 0-63 is a label; the label types 01 and 10 (length
// bytes 64-191) are reserved (RFC 6891 5) and fail the name; 11 is a pointer, which must lead
// past the header and strictly before every byte of the name read so far, so no walk can loop;
// at most 255 bytes in all, the root included, and at most 128 pointers.
class NameCursor {
 public:
  enum class Fault : std::uint8_t { None, Truncated, ReservedLabelType, BadPointer, TooLong };

  NameCursor(Bytes msg, std::size_t at) noexcept : msg_(msg), pos_(at), floor_(at) {}

  // The next label into `label`; false at the root (then done()) or when a rule is broken (then
  // fault() says which). Once false, false for good.
  bool next(Bytes& label) noexcept {
    while (fault_ == Fault::None && !done_) {
      if (pos_ >= msg_.size()) return fail(Fault::Truncated);
      const std::uint8_t len = msg_[pos_];
      if ((len & 0xC0) == 0xC0) {
        if (msg_.size() - pos_ < 2) return fail(Fault::Truncated);
        const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8) | msg_[pos_ + 1];
        if (target < kHeaderSize || target >= floor_ || ++jumps_ > kMaxJumps) {
          return fail(Fault::BadPointer);
        }
        if (end_ == 0) end_ = pos_ + 2;
        pos_ = target;
        floor_ = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(Fault::ReservedLabelType);
      if (kMaxName - length_ < std::size_t{1} + len) return fail(Fault::TooLong);
      if (msg_.size() - pos_ - 1 < len) return fail(Fault::Truncated);
      length_ += std::size_t{1} + len;
      label = msg_.subspan(pos_ + 1, len);
      pos_ += std::size_t{1} + len;
      if (len != 0) return true;
      if (end_ == 0) end_ = pos_;
      done_ = true;
    }
    return false;
  }
  // Walks what is left of the name; true when it is whole.
  bool finish() noexcept {
    Bytes ignored;
    while (next(ignored)) {
    }
    return done_;
  }

  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] Fault fault() const noexcept { return fault_; }
  // Once done: the offset just past the name as it sits in the message (its root, or its first
  // pointer), and its length uncompressed, the root included.
  [[nodiscard]] std::size_t end() const noexcept { return end_; }
  [[nodiscard]] std::size_t length() const noexcept { return length_; }

 private:
  bool fail(Fault f) noexcept {
    fault_ = f;
    return false;
  }
  static constexpr std::size_t kMaxJumps = 128;
  Bytes msg_;
  std::size_t pos_;
  std::size_t floor_;
  std::size_t end_ = 0;
  std::size_t length_ = 0;
  std::size_t jumps_ = 0;
  Fault fault_ = Fault::None;
  bool done_ = false;
};

// Moves `r` past the name at its position; a name that breaks a rule fails the reader.
inline bool skip_name(WireReader& r) {
  // The root, as every OPT record is owned, takes one byte.
  if (r.remaining() != 0 && r.data()[r.pos()] == 0) {
    r.skip(1);
    return true;
  }
  NameCursor c(r.data(), r.pos());
  if (!c.finish()) {
    r.fail();
    return false;
  }
  r.skip(c.end() - r.pos());
  return r.ok();
}

class WireWriter {
 public:
  explicit WireWriter(std::size_t reserve = 512) { buf_.reserve(reserve); }
  // Writes into `buffer` from its start, keeping its capacity.
  explicit WireWriter(Message buffer) : buf_(std::move(buffer)) {
    buf_.clear();
    if (buf_.capacity() < 512) buf_.reserve(512);
  }

  void put_u8(std::uint8_t v) { *room(1) = v; }
  void put_u16(std::uint16_t v) {
    std::uint8_t* p = room(2);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  void put_u32(std::uint32_t v) {
    put_u16(static_cast<std::uint16_t>(v >> 16));
    put_u16(static_cast<std::uint16_t>(v));
  }
  void put_bytes(Bytes b) {
    if (!b.empty()) std::memcpy(room(b.size()), b.data(), b.size());
  }
  // Overwrites two bytes written earlier, e.g. a length or count known only later.
  void patch_u16(std::size_t at, std::uint16_t v) {
    if (at >= size_ || size_ - at < 2) throw std::out_of_range("WireWriter::patch_u16");
    buf_[at] = static_cast<std::uint8_t>(v >> 8);
    buf_[at + 1] = static_cast<std::uint8_t>(v);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Drops what was written after the first `n` bytes.
  void shrink(std::size_t n) noexcept { size_ = std::min(size_, n); }
  [[nodiscard]] Message take() && {
    buf_.resize(size_);
    size_ = 0;
    return std::move(buf_);
  }
  [[nodiscard]] Bytes view() const noexcept { return {buf_.data(), size_}; }

 private:
  // `buf_` runs ahead of what is written by up to a chunk, so that most writes are a store with
  // one comparison, not a push_back each.
  std::uint8_t* room(std::size_t n) {
    if (buf_.size() - size_ < n) {
      // A chunk ahead, but not past the capacity reserved unless the write needs it.
      const std::size_t needed = size_ + n;
      buf_.resize(std::max(needed, std::min(size_ + kChunk, buf_.capacity())));
    }
    std::uint8_t* p = buf_.data() + size_;
    size_ += n;
    return p;
  }
  static constexpr std::size_t kChunk = 256;
  Message buf_;
  std::size_t size_ = 0;
};

}  // namespace orvik
