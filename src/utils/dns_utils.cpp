#include "utils/dns_utils.hpp"

namespace orvik {

namespace {

constexpr std::uint16_t kOptType = 41;

// The fields of the OPT record at `p`, each only when the message reaches past it.
OptFields opt_fields(Bytes msg, std::size_t p) {
  const std::size_t left = msg.size() - p;
  OptFields f;
  if (left > 5) f.payload_size = static_cast<std::uint16_t>((msg[p + 3] << 8) | msg[p + 4]);
  if (left > 6) f.version = msg[p + 6];
  // RFC 3225: DO is the top bit of the EDNS flags.
  f.do_bit = left > 7 && (msg[p + 7] & 0x80) != 0;
  return f;
}

}  // namespace

// Owner, the fixed ten bytes, then RDLENGTH bytes.
std::optional<std::uint16_t> skip_record(WireReader& r) {
  if (!skip_name(r)) return std::nullopt;
  const std::uint16_t type = r.u16();
  r.skip(6);
  r.skip(r.u16());
  if (!r.ok()) return std::nullopt;
  return type;
}

bool skip_question(WireReader& r) {
  if (!skip_name(r)) return false;
  r.skip(4);
  return r.ok();
}

std::optional<Bytes> question_section(Bytes msg) {
  if (msg.size() <= kHeaderSize) return std::nullopt;
  WireReader r(msg, kHeaderSize);
  if (!skip_question(r)) return std::nullopt;
  return msg.subspan(kHeaderSize, r.pos() - kHeaderSize);
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One byte of a name in presentation form at name[i], moving `i` past it: `\DDD` is the byte of
// that value, `\X` is X (RFC 1035 5.1). A backslash that starts neither stands for itself.
std::uint8_t name_byte(std::string_view name, std::size_t& i) {
  if (name[i] == '\\' && i + 1 < name.size()) {
    if (i + 3 < name.size() && is_digit(name[i + 1]) && is_digit(name[i + 2]) &&
        is_digit(name[i + 3])) {
      const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      if (v <= 255) {
        i += 4;
        return static_cast<std::uint8_t>(v);
      }
    } else if (!is_digit(name[i + 1])) {
      i += 2;
      return static_cast<std::uint8_t>(name[i - 1]);
    }
  }
  return static_cast<std::uint8_t>(name[i++]);
}

}  // namespace

Message encode_dns_name(std::string_view name) {
  Message out;
  out.reserve(name.size() + 2);
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t at = out.size();
    out.push_back(0);
    while (i < name.size() && name[i] != '.') out.push_back(name_byte(name, i));
    const std::size_t len = out.size() - at - 1;
    // RFC 1035 2.3.4: a label holds at most 63 bytes; longer ones cannot be written at all.
    // Empty ones (a dot doubled, first or last) are no labels.
    if (len == 0 || len > 63) {
      out.resize(at);
    } else {
      out[at] = static_cast<std::uint8_t>(len);
    }
    ++i;  // the dot
  }
  out.push_back(0);
  return out;
}

namespace {

// From the end of the first `skipped` questions, at `pos`.
OptScan scan_from(Bytes msg, std::size_t pos, std::uint16_t skipped) {
  OptScan scan;
  WireReader h(msg, 4);
  const std::uint16_t qd = h.u16();
  const std::uint32_t an_ns = std::uint32_t{h.u16()} + h.u16();
  const std::uint16_t ar = h.u16();
  if (!h.ok()) return scan;
  WireReader r(msg, pos);
  for (std::uint16_t i = skipped; i < qd; ++i) {
    if (!skip_question(r)) return scan;
  }
  for (std::uint32_t i = 0; i < an_ns; ++i) {
    const auto type = skip_record(r);
    if (!type) return scan;
    if (*type == kOptType) scan.misplaced = true;
  }
  for (std::uint16_t i = 0; i < ar && !r.at_end(); ++i) {
    const std::size_t p = r.pos();
    // An OPT record cut short still counts, with the fields it reaches (the TYPE at least).
    if (msg.size() - p > 2 && msg[p] == 0 && msg[p + 1] == 0 && msg[p + 2] == kOptType) {
      if (scan.opt) {
        scan.misplaced = true;
      } else {
        scan.opt = opt_fields(msg, p);
      }
    }
    // Nothing to find past the last record.
    if (i + 1 == ar || !skip_record(r)) break;
  }
  return scan;
}

}  // namespace

OptScan scan_opt(Bytes msg) {
  return scan_from(msg, kHeaderSize, 0);
}

OptScan scan_opt(Bytes msg, std::size_t first_question_end) {
  return scan_from(msg, first_question_end, 1);
}

bool is_well_formed_message(Bytes msg) {
  WireReader r(msg);
  r.skip(4);
  const std::uint32_t qd = r.u16();
  const std::uint32_t records = std::uint32_t{r.u16()} + r.u16() + r.u16();
  if (!r.ok()) return false;
  for (std::uint32_t i = 0; i < qd; ++i) {
    if (!skip_question(r)) return false;
  }
  for (std::uint32_t i = 0; i < records; ++i) {
    if (!skip_record(r)) return false;
  }
  return true;
}

}  // namespace orvik
