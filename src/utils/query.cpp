#include "utils/query.hpp"

#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// Walks the question's labels as extract_domain does, writing the text into `q`.
bool read_question(Query& q) {
  WireReader r(q.wire, kHeaderSize);
  std::size_t len = 0;
  std::size_t wire_len = 0;
  while (true) {
    const std::uint8_t label = r.u8();
    if (!r.ok()) return false;
    ++wire_len;
    if (label == 0) {
      if (wire_len > 255) return false;
      break;
    }
    const Bytes bytes = r.bytes(label);
    if (!r.ok()) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) return false;
    wire_len += label;
    if (wire_len > 255) return false;
    if (len != 0) {
      q.name_[len] = '.';
      q.folded_[len] = '.';
      ++len;
    }
    for (const char c : text) {
      q.name_[len] = c;
      q.folded_[len] = ascii_lower(c);
      ++len;
    }
    if (r.at_end()) return false;
  }
  q.qtype = r.u16();
  q.qclass = r.u16();
  if (!r.ok()) return false;
  q.name_len_ = len;
  q.question = q.wire.subspan(kHeaderSize, r.pos() - kHeaderSize);
  return true;
}

}  // namespace

std::optional<Query> parse_query(Bytes wire, std::uint16_t advertised_payload) {
  if (wire.size() < kHeaderSize) return std::nullopt;
  Query q;
  q.wire = wire;
  q.advertised_payload = advertised_payload;
  WireReader h(wire);
  q.id = h.u16();
  q.flags_hi = h.u8();
  q.flags_lo = h.u8();
  q.qdcount = h.u16();
  if (!read_question(q)) {
    q.question = {};
    q.name_len_ = 0;
  }
  if (const auto opt = read_opt(wire)) {
    q.edns = Edns{opt->payload_size, opt->version.value_or(0), opt->do_bit};
  }
  return q;
}

}  // namespace orvik
