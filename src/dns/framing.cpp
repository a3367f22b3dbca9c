#include "dns/framing.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "dns/builders.hpp"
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
  if (rdata.size() > 0xFFFF) return false;
  w_.put_bytes(owner);
  w_.put_u16(type);
  w_.put_u16(kClassIn);
  w_.put_u32(ttl);
  w_.put_u16(static_cast<std::uint16_t>(rdata.size()));
  w_.put_bytes(rdata);
  return true;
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

namespace {

// Every dot-separated piece that is a number up to 255 gives a byte; the rest are passed over.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t count = 0;
  while (true) {
    const auto dot = text.find('.');
    if (const auto v = parse_unsigned(text.substr(0, dot), 255)) {
      if (count == out.size()) return std::nullopt;
      out[count++] = static_cast<std::uint8_t>(*v);
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != out.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton stops at a NUL, which would accept "::1\0junk"; no address text is longer.
  if (text.find('\0') != std::string_view::npos || text.size() > 45) return std::nullopt;
  std::array<char, 46> z{};
  std::copy(text.begin(), text.end(), z.begin());
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, z.data(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

Result<AddressRdata> address_rdata(std::string_view value, std::uint16_t type) {
  AddressRdata out;
  if (type == kTypeA) {
    const auto a = parse_ipv4(value);
    if (!a) return fail(DnsError::protocol("Invalid IPv4 address: " + std::string(value)));
    std::copy(a->begin(), a->end(), out.bytes.begin());
    out.size = 4;
    return out;
  }
  if (type == kTypeAaaa) {
    const auto a = parse_ipv6(value);
    if (!a) return fail(DnsError::protocol("Invalid IPv6 address: " + std::string(value)));
    out.bytes = *a;
    out.size = 16;
    return out;
  }
  return fail(DnsError::protocol("Unsupported record type: " + std::to_string(type)));
}

Result<Message> build_dns_response(const Query& q, std::span<const Record> records,
                                   bool authoritative, std::uint16_t type, Message buffer) {
  if (!q.has_question()) return fail(framing::bad_question());
  framing::ResponseWriter w(q, framing::reply_flags(q, authoritative), framing::kRa,
                            std::move(buffer));
  for (const Record& r : records) {
    const auto rdata = address_rdata(r.value, type);
    if (!rdata) return fail(rdata.error());
    if (!w.answer_here(type, static_cast<std::uint32_t>(r.ttl), rdata->view())) {
      return fail(framing::record_too_long());
    }
  }
  return std::move(w).finish();
}

}  // namespace orvik
