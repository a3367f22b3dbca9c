#include "utils/query.hpp"

#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// Walks the question's labels, writing the text into `q`.
bool read_question(Query& q) {
  NameCursor name(q.wire, kHeaderSize);
  std::size_t len = 0;
  const auto put = [&](char c) {
    q.name_[len] = c;
    q.folded_[len] = ascii_lower(c);
    ++len;
  };
  Bytes label;
  while (name.next(label)) {
    if (len != 0) put('.');
    for (const std::uint8_t b : label) {
      const auto c = static_cast<char>(b);
      if (c == '.' || c == '\\') put('\\');
      put(c);
    }
  }
  if (!name.done()) {
    q.question_fault = name.fault();
    return false;
  }
  WireReader r(q.wire, name.end());
  q.qtype = r.u16();
  q.qclass = r.u16();
  if (!r.ok()) return false;
  q.name_len_ = len;
  q.question = q.wire.subspan(kHeaderSize, r.pos() - kHeaderSize);
  return true;
}

}  // namespace

std::optional<Query> parse_query(Bytes wire, std::uint16_t advertised_payload,
                                 bool recursion_available) {
  // Built in place and returned by name on every path: a Query is over a kilobyte, and a
  // return of anything else (even std::nullopt) costs the compiler that, and copies it.
  std::optional<Query> parsed;
  if (wire.size() < kHeaderSize) return parsed;
  Query& q = parsed.emplace();
  q.wire = wire;
  q.advertised_payload = advertised_payload;
  q.recursion_available = recursion_available;
  WireReader h(wire);
  q.id = h.u16();
  q.flags_hi = h.u8();
  q.flags_lo = h.u8();
  q.qdcount = h.u16();
  if (!read_question(q)) {
    q.question = {};
    q.name_len_ = 0;
  }
  // Most queries carry one question, already walked.
  const OptScan scan = q.has_question() && q.qdcount != 0
                           ? scan_opt(wire, kHeaderSize + q.question.size())
                           : scan_opt(wire);
  if (scan.opt) {
    q.edns = Edns{scan.opt->payload_size, scan.opt->version.value_or(0), scan.opt->do_bit};
  }
  q.opt_misplaced = scan.misplaced;
  return parsed;
}

}  // namespace orvik
