#include "dns/framing.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "dns/builders.hpp"
#include "rr/record.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace framing {

std::uint8_t reply_flags(const Query& q, bool authoritative) {
  return static_cast<std::uint8_t>(kQr | (authoritative ? kAa : 0) | (q.flags_hi & kRd));
}

ResponseWriter::ResponseWriter(const Query& q, std::uint8_t flags_hi, std::uint8_t flags_lo,
                               Message buffer)
    : q_(q), w_(std::move(buffer)) {
  if (q.qclass == kClassAny) flags_hi = static_cast<std::uint8_t>(flags_hi & ~kAa);
  w_.put_u16(q.id);
  w_.put_u8(flags_hi);
  w_.put_u8(flags_lo);
  w_.put_u16(q.has_question() ? 1 : 0);
  w_.put_u16(0);
  w_.put_u16(0);
  w_.put_u16(0);
  w_.put_bytes(q.question);
}

bool ResponseWriter::put(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  return write_rr(w_, owner, type, ttl, rdata);
}

bool ResponseWriter::answer(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  // Answers come before authority records in the message.
  if (nscount_ != 0 || ancount_ == 0xFFFF || !put(owner, type, ttl, rdata)) return false;
  w_.patch_u16(kAncountAt, ++ancount_);
  return true;
}

bool ResponseWriter::authority(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  if (nscount_ == 0xFFFF || !put(owner, type, ttl, rdata)) return false;
  w_.patch_u16(kNscountAt, ++nscount_);
  return true;
}

Message ResponseWriter::finish(std::uint8_t extended_rcode) && {
  if (q_.edns) {
    // RFC 6891 6.1.2: root owner, TYPE 41, CLASS our payload size, TTL the extended RCODE,
    // version 0 and the flags with DO echoed (RFC 3225 3); no options.
    w_.put_u8(0);
    w_.put_u16(kTypeOpt);
    w_.put_u16(q_.advertised_payload);
    w_.put_u8(extended_rcode);
    w_.put_u8(0);
    w_.put_u8(q_.edns->do_bit ? 0x80 : 0);
    w_.put_u8(0);
    w_.put_u16(0);
    w_.patch_u16(kArcountAt, 1);
  }
  return std::move(w_).take();
}

DnsError bad_question() {
  return DnsError::protocol("Invalid question format");
}

DnsError record_too_long() {
  return DnsError::protocol("Record data too long");
}

Result<Message> single_answer(const Query& q, std::uint8_t flags_hi, std::uint8_t flags_lo,
                              std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  if (!q.has_question()) return fail(bad_question());
  ResponseWriter w(q, flags_hi, flags_lo);
  if (!w.answer_here(type, ttl, rdata)) return fail(record_too_long());
  return std::move(w).finish();
}

Result<Message> stored_name(std::string_view text) {
  Message wire = encode_dns_name(text);
  if (wire.size() > 255) return fail(DnsError::protocol("Name too long: " + std::string(text)));
  return wire;
}

Result<Message> soa_rdata(std::string_view mname, std::string_view rname,
                          const SoaNumbers& numbers) {
  auto m = stored_name(mname);
  if (!m) return m;
  auto r = stored_name(rname);
  if (!r) return r;
  WireWriter w;
  w.put_bytes(*m);
  w.put_bytes(*r);
  for (const std::uint32_t n : numbers) w.put_u32(n);
  return std::move(w).take();
}

}  // namespace framing

}  // namespace orvik
