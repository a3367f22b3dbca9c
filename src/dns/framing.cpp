/*
 * Builds DNS messages front to back in one buffer: the header starts with zero record counts,
 * records are appended behind the question, and each count is patched in place as its records
 * land. Callers add answers before authority records and call finish() last, which settles an
 * overrun of the size limit and adds the OPT record. The name and SOA helpers produce wire bytes
 * or an error, never a partial result.
 */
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

HeaderFlags reply_flags(const Query& q, bool authoritative, std::uint8_t rcode) {
  constexpr std::uint8_t kOpcode = 0x78;
  const bool aa =
      authoritative && q.qclass != kClassAny && (rcode == kRcodeNoError || rcode == kRcodeNxDomain);
  // An authoritative NXDOMAIN (3) to a query with RD set, where recursion is offered, gives 0x80 |
  // 0x01 | 0x04 = 0x85 and 0x80 | 0x03 = 0x83.
  return HeaderFlags{
      static_cast<std::uint8_t>(kQr | (q.flags_hi & (kOpcode | kRd)) | (aa ? kAa : 0)),
      static_cast<std::uint8_t>((q.recursion_available ? kRa : 0) | (q.flags_lo & kCd) |
                                (rcode & 0x0F))};
}

// Keeps a reference to `q`, which must outlive the writer: finish() still reads its question
// length and EDNS data.
ResponseWriter::ResponseWriter(const Query& q, bool authoritative, std::uint8_t rcode,
                               Message buffer, std::size_t limit)
    : q_(q), w_(std::move(buffer)), limit_(limit) {
  const HeaderFlags flags = reply_flags(q, authoritative, rcode);
  w_.put_u16(q.id);
  w_.put_u8(flags.hi);
  w_.put_u8(flags.lo);
  w_.put_u16(q.has_question() ? 1 : 0);
  w_.put_u16(0);
  w_.put_u16(0);
  w_.put_u16(0);
  w_.put_bytes(q.question);
}

bool ResponseWriter::put(Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  // Once one record has not fit, a smaller later one is refused too, since finish() drops them all
  // anyway.
  if (truncated_) return false;
  // The OPT record still has to follow.
  const std::size_t opt = q_.edns ? 11 : 0;
  // The 10 bytes are TYPE, CLASS, TTL and RDLENGTH: a 4-byte address under the 2-byte question
  // pointer takes 16.
  const std::size_t record = owner.size() + 10 + rdata.size();
  if (w_.size() + record + opt > limit_) {
    truncated_ = true;
    return false;
  }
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

bool ResponseWriter::authority_block(Bytes records, std::uint16_t count) {
  const std::size_t opt = q_.edns ? 11 : 0;
  // Unlike put(), a block that does not fit leaves `truncated_` unset, so single records can still
  // be tried. Subtracting from 0xFFFF keeps the count check from wrapping.
  if (truncated_ || count > 0xFFFF - nscount_ || w_.size() + records.size() + opt > limit_) {
    return false;
  }
  w_.put_bytes(records);
  nscount_ = static_cast<std::uint16_t>(nscount_ + count);
  w_.patch_u16(kNscountAt, nscount_);
  return true;
}

Message ResponseWriter::finish(std::uint8_t extended_rcode) && {
  if (truncated_) {
    // RFC 1035 4.2.1: the header with TC, the question, no partial record sets.
    w_.shrink(kHeaderSize + q_.question.size());
    // Patches bytes 2 and 3 together, so byte 3 is written back unchanged; 0x85 becomes 0x87.
    w_.patch_u16(2, static_cast<std::uint16_t>((w_.view()[2] | kTc) << 8 | w_.view()[3]));
    w_.patch_u16(kAncountAt, 0);
    w_.patch_u16(kNscountAt, 0);
  }
  // Comes after the cut, so a truncated reply still carries its OPT record.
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

// A reply too short to hold the flags byte counts as not truncated.
bool is_truncated(Bytes reply) noexcept {
  return reply.size() > 2 && (reply[2] & kTc) != 0;
}

Result<Message> single_answer(const Query& q, bool authoritative, std::uint16_t type,
                              std::uint32_t ttl, Bytes rdata) {
  if (!q.has_question()) return fail(bad_question());
  ResponseWriter w(q, authoritative, kRcodeNoError);
  // A record over the message limit also fails here, so the caller gets an error and not a reply
  // with TC set.
  if (!w.answer_here(type, ttl, rdata)) return fail(record_too_long());
  return std::move(w).finish();
}

Result<Message> stored_name(std::string_view text) {
  Message wire = encode_dns_name(text);
  // Measures the encoded form, length bytes included, not the text.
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
