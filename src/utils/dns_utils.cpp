#include "utils/dns_utils.hpp"

#include <string_view>

#include "utils/text.hpp"

namespace orvik {

namespace {

constexpr std::uint16_t kOptType = 41;

std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Walks length bytes up to the zero byte and consumes it. Every byte is a label length here, so
// 192 and above are not pointers. Fails when a label reaches or passes the end of the message.
bool skip_labels(WireReader& r) {
  while (true) {
    const std::uint8_t len = r.u8();
    if (!r.ok()) return false;
    if (len == 0) return true;
    r.skip(len);
    if (r.at_end()) return false;
  }
}

// One resource record: an owner that is either a pointer (first byte only) or labels, the fixed
// ten bytes, then RDLENGTH bytes.
bool skip_record(WireReader& r) {
  const Bytes rest = r.data().subspan(r.pos());
  if (rest.empty()) return false;
  if (rest[0] >= 0xC0) {
    r.skip(2);
  } else if (!skip_labels(r)) {
    return false;
  }
  if (r.remaining() < 10) return false;
  r.skip(8);
  r.skip(r.u16());
  return r.ok();
}

// The offset of the OPT record of the additional section (RFC 6891 6.1.1): a root owner followed by
// TYPE 41. Only these three bytes are checked; each caller applies its own length condition.
std::optional<std::size_t> find_opt(Bytes msg) {
  if (msg.size() <= kHeaderSize) return std::nullopt;
  WireReader header(msg, 6);
  // The sum wraps in 16 bits, as the count fields do.
  const auto skip = static_cast<std::uint16_t>(header.u16() + header.u16());
  const std::uint16_t arcount = header.u16();
  if (arcount == 0) return std::nullopt;

  WireReader r(msg, kHeaderSize);
  if (!skip_labels(r)) return std::nullopt;
  r.skip(4);
  for (std::uint16_t i = 0; i < skip; ++i) {
    if (!skip_record(r)) return std::nullopt;
  }
  for (std::uint16_t i = 0; i < arcount && !r.at_end(); ++i) {
    const std::size_t p = r.pos();
    if (msg.size() - p > 2 && msg[p] == 0 && msg[p + 1] == 0 && msg[p + 2] == kOptType) return p;
    if (!skip_record(r)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_domain(Bytes query) {
  if (query.size() <= kHeaderSize) return std::nullopt;
  WireReader r(query, kHeaderSize);
  std::string name;
  while (true) {
    const std::uint8_t len = r.u8();
    if (!r.ok()) return std::nullopt;
    if (len == 0) {
      // QTYPE and QCLASS must follow.
      if (r.remaining() < 4) return std::nullopt;
      return name;
    }
    const std::string_view label = as_text(r.bytes(len));
    if (!r.ok() || !is_valid_utf8(label)) return std::nullopt;
    if (!name.empty()) name += '.';
    name += label;
    if (r.at_end()) return std::nullopt;
  }
}

std::optional<std::uint16_t> extract_query_type(Bytes query) {
  if (query.size() <= kHeaderSize) return std::nullopt;
  WireReader r(query, kHeaderSize);
  if (!skip_labels(r)) return std::nullopt;
  const std::uint16_t type = r.u16();
  if (!r.ok()) return std::nullopt;
  return type;
}

std::optional<Bytes> question_section(Bytes msg) {
  if (msg.size() <= kHeaderSize) return std::nullopt;
  WireReader r(msg, kHeaderSize);
  if (!skip_labels(r)) return std::nullopt;
  r.skip(4);
  if (!r.ok()) return std::nullopt;
  return msg.subspan(kHeaderSize, r.pos() - kHeaderSize);
}

Message encode_dns_name(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  Message out;
  out.reserve(name.size() + 2);
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // RFC 1035 2.3.4: a label holds at most 63 bytes; longer ones cannot be written at all.
    if (!label.empty() && label.size() <= 63) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

std::optional<OptFields> read_opt(Bytes query) {
  const auto p = find_opt(query);
  if (!p) return std::nullopt;
  // Each field counts only when the record reaches past it.
  const std::size_t left = query.size() - *p;
  OptFields f;
  if (left > 5) f.payload_size = static_cast<std::uint16_t>((query[*p + 3] << 8) | query[*p + 4]);
  if (left > 6) f.version = query[*p + 6];
  // RFC 3225: DO is the top bit of the EDNS flags.
  f.do_bit = left > 7 && (query[*p + 7] & 0x80) != 0;
  return f;
}

bool has_opt_record(Bytes query) {
  return find_opt(query).has_value();
}

std::optional<std::uint16_t> extract_edns_payload_size(Bytes query) {
  const auto f = read_opt(query);
  return f ? f->payload_size : std::nullopt;
}

bool extract_do_bit(Bytes query) {
  const auto f = read_opt(query);
  return f && f->do_bit;
}

std::optional<std::uint8_t> opt_version(Bytes query) {
  const auto f = read_opt(query);
  return f ? f->version : std::nullopt;
}

namespace {

// A name anywhere in a message, decoded whole (RFC 1035 4.1.4): labels of at most 63 bytes, ending
// at the root, where a pointer leads to an earlier offset past the header; at most 255 bytes in
// all. Pointing backwards only, the walk always ends. The reader moves past the name as written.
bool skip_any_name(WireReader& r) {
  const Bytes msg = r.data();
  std::size_t pos = r.pos();
  std::size_t wire_len = 0;
  bool jumped = false;
  while (true) {
    if (pos >= msg.size()) return false;
    const std::uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (msg.size() - pos < 2) return false;
      const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8) | msg[pos + 1];
      if (target < kHeaderSize || target >= pos) return false;
      if (!jumped) r.skip(pos + 2 - r.pos());
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;
    wire_len += 1 + len;
    if (wire_len > 255 || msg.size() - pos - 1 < len) return false;
    pos += 1 + len;
    if (len == 0) {
      if (!jumped) r.skip(pos - r.pos());
      return r.ok();
    }
  }
}

}  // namespace

bool is_well_formed_message(Bytes msg) {
  WireReader r(msg);
  r.skip(4);
  const std::uint32_t qd = r.u16();
  const std::uint32_t records = std::uint32_t{r.u16()} + r.u16() + r.u16();
  if (!r.ok()) return false;
  for (std::uint32_t i = 0; i < qd; ++i) {
    if (!skip_any_name(r)) return false;
    r.skip(4);
  }
  for (std::uint32_t i = 0; i < records && r.ok(); ++i) {
    if (!skip_any_name(r)) return false;
    r.skip(8);
    r.skip(r.u16());
  }
  return r.ok();
}

}  // namespace orvik
