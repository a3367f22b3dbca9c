#include "xfr/messages.hpp"

#include <string>
#include <unordered_map>

#include "dns/builders.hpp"

namespace orvik::xfr {

namespace {

constexpr std::uint8_t kQrAa = 0x84;
constexpr std::uint16_t kClassIn = 1;
// Offsets a compression pointer can reach (RFC 1035 4.1.4).
constexpr std::size_t kMaxPointer = 0x3FFF;

class Packer {
 public:
  Packer(const Query& q, std::size_t limit) : q_(q), limit_(limit) {}

  // False, with nothing written, when the record cannot fit even a message of its own.
  [[nodiscard]] bool add(const Rr& rr) {
    // Names are never longer compressed than plain, so this bounds what the record takes.
    const std::size_t most = wire_size(rr);
    if (count_ > 0 && w_.size() + most > limit_) flush();
    if (count_ == 0 && w_.size() == 0) start();
    if (w_.size() + most > limit_ || rr.rdata.size() > 0xFFFF) return false;
    put_name(rr.owner);
    w_.put_u16(rr.type);
    w_.put_u16(kClassIn);
    w_.put_u32(rr.ttl);
    const std::size_t rdlength_at = w_.size();
    w_.put_u16(0);
    put_rdata(rr.type, rr.rdata);
    w_.patch_u16(rdlength_at, static_cast<std::uint16_t>(w_.size() - rdlength_at - 2));
    ++count_;
    return true;
  }

  std::vector<Message> finish() && {
    if (count_ > 0) flush();
    return std::move(out_);
  }

 private:
  void start() {
    names_.clear();
    w_.put_u16(q_.id);
    w_.put_u8(static_cast<std::uint8_t>(kQrAa | (q_.flags_hi & 0x01)));
    w_.put_u8(0);
    const bool with_question = out_.empty() && q_.has_question();
    w_.put_u16(with_question ? 1 : 0);
    w_.put_u16(0);
    w_.put_u16(0);
    w_.put_u16(0);
    if (with_question) {
      remember(Bytes(q_.question).first(q_.question.size() - 4), kHeaderSize);
      w_.put_bytes(q_.question);
    }
  }

  void flush() {
    w_.patch_u16(6, count_);
    out_.push_back(std::move(w_).take());
    w_ = WireWriter(limit_ < 4096 ? limit_ : 4096);
    count_ = 0;
  }

  // The suffixes of a name written at `at` that start in its first `written` bytes (the rest
  // went as a pointer), so later names may point at them.
  void remember(Bytes name, std::size_t at, std::size_t written = SIZE_MAX) {
    for (std::size_t i = 0; i < name.size() && i < written && name[i] != 0; i += 1 + name[i]) {
      if (at + i > kMaxPointer) return;
      names_.try_emplace(std::string(name.begin() + static_cast<std::ptrdiff_t>(i), name.end()),
                         static_cast<std::uint16_t>(at + i));
    }
  }

  // `name` uncompressed and well formed; its longest known suffix becomes a pointer.
  void put_name(Bytes name) {
    const std::size_t at = w_.size();
    std::size_t i = 0;
    while (i < name.size() && name[i] != 0) {
      const auto it =
          names_.find(std::string(name.begin() + static_cast<std::ptrdiff_t>(i), name.end()));
      if (it != names_.end()) {
        w_.put_bytes(name.first(i));
        w_.put_u16(static_cast<std::uint16_t>(0xC000 | it->second));
        remember(name, at, i);
        return;
      }
      i += 1 + name[i];
    }
    w_.put_bytes(name);
    remember(name, at);
  }

  // The length of the uncompressed name at the start of `data`.
  static std::size_t name_length(Bytes data) {
    NameCursor c(data, 0);
    return c.finish() ? c.end() : data.size();
  }

  void put_rdata(std::uint16_t type, Bytes rdata) {
    switch (type) {
      case kTypeNs:
      case kTypeCname:
      case kTypePtr:
        put_name(rdata);
        return;
      case kTypeMx:
        if (rdata.size() < 3) break;
        w_.put_bytes(rdata.first(2));
        put_name(rdata.subspan(2));
        return;
      case kTypeSoa: {
        const std::size_t m = name_length(rdata);
        const std::size_t r = name_length(rdata.subspan(m));
        if (rdata.size() - m - r != 20) break;
        put_name(rdata.first(m));
        put_name(rdata.subspan(m, r));
        w_.put_bytes(rdata.subspan(m + r));
        return;
      }
      default:
        break;
    }
    w_.put_bytes(rdata);
  }

  const Query& q_;
  std::size_t limit_;
  WireWriter w_{4096};
  std::uint16_t count_ = 0;
  std::unordered_map<std::string, std::uint16_t> names_;
  std::vector<Message> out_;
};

}  // namespace

Result<std::vector<Message>> pack_records(const Query& q, std::span<const Rr* const> records,
                                          std::size_t limit) {
  Packer p(q, limit);
  for (const Rr* rr : records) {
    if (!p.add(*rr)) {
      return fail(DnsError::protocol("a record of " + std::to_string(wire_size(*rr)) +
                                     " bytes does not fit a message of " + std::to_string(limit)));
    }
  }
  return std::move(p).finish();
}

}  // namespace orvik::xfr
