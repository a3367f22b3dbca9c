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

namespace {

constexpr std::uint16_t kDefaultPayload = 4096;
constexpr std::uint8_t kNamePointerHi = 0xC0;

}  // namespace

std::optional<Frame> frame_query(Bytes query) {
  if (query.size() < kHeaderSize) return std::nullopt;
  const auto zero = std::find(query.begin() + kHeaderSize, query.end(), std::uint8_t{0});
  if (zero == query.end()) return std::nullopt;
  const auto end = static_cast<std::size_t>(zero - query.begin()) + 1;
  if (query.size() - end < 4) return std::nullopt;
  return frame_with(query, query.subspan(kHeaderSize, end + 4 - kHeaderSize));
}

Result<Frame> frame_or_error(Bytes query) {
  auto frame = frame_query(query);
  if (!frame) return fail(DnsError::protocol("Invalid question format"));
  return *frame;
}

Frame frame_with(Bytes query, Bytes question) {
  return Frame{query, question, has_opt_record(query)};
}

std::uint8_t echo_flags(Bytes query, bool authoritative) {
  return static_cast<std::uint8_t>(kQr | (authoritative ? kAa : 0) | (query[2] & kRd));
}

WireWriter start_response(const Frame& frame, std::uint8_t flags_hi, std::uint8_t flags_lo,
                          std::uint16_t ancount, std::uint16_t nscount) {
  WireWriter w;
  w.put_bytes(frame.query.first(2));
  w.put_u8(flags_hi);
  w.put_u8(flags_lo);
  w.put_bytes(frame.query.subspan(4, 2));
  w.put_u16(ancount);
  w.put_u16(nscount);
  w.put_u16(frame.opt ? 1 : 0);
  w.put_bytes(frame.question);
  return w;
}

Message finish_response(WireWriter w, const Frame& frame) {
  if (frame.opt) {
    // RFC 6891 6.1.2: root owner, TYPE 41, CLASS the payload size, TTL the extended RCODE,
    // version and flags. The client's size and DO bit are echoed; no options.
    w.put_u8(0);
    w.put_u16(kTypeOpt);
    w.put_u16(extract_edns_payload_size(frame.query).value_or(kDefaultPayload));
    w.put_u8(0);
    w.put_u8(0);
    w.put_u8(extract_do_bit(frame.query) ? 0x80 : 0);
    w.put_u8(0);
    w.put_u16(0);
  }
  return std::move(w).take();
}

bool put_record(WireWriter& w, Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  if (rdata.size() > 0xFFFF) return false;
  w.put_bytes(owner);
  w.put_u16(type);
  w.put_u16(kClassIn);
  w.put_u32(ttl);
  w.put_u16(static_cast<std::uint16_t>(rdata.size()));
  w.put_bytes(rdata);
  return true;
}

DnsError record_too_long() {
  return DnsError::protocol("Record data too long");
}

bool put_answer(WireWriter& w, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  static constexpr std::array<std::uint8_t, 2> kQuestionName{kNamePointerHi, kHeaderSize};
  return put_record(w, kQuestionName, type, ttl, rdata);
}

Message soa_rdata(std::string_view mname, std::string_view rname, const SoaNumbers& numbers) {
  WireWriter w;
  w.put_bytes(encode_dns_name(mname));
  w.put_bytes(encode_dns_name(rname));
  for (const std::uint32_t n : numbers) w.put_u32(n);
  return std::move(w).take();
}

Result<Message> single_answer(const Frame& frame, std::uint8_t flags_hi, std::uint8_t flags_lo,
                              std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  WireWriter w = start_response(frame, flags_hi, flags_lo, 1, 0);
  if (!put_answer(w, type, ttl, rdata)) return fail(record_too_long());
  return finish_response(std::move(w), frame);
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
  // inet_pton stops at a NUL, which would accept "::1\0junk".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

Result<Message> build_dns_response(Bytes query, std::string_view value, std::uint32_t ttl,
                                   const ServerConfig& config, std::uint16_t type) {
  auto frame = framing::frame_or_error(query);
  if (!frame) return fail(frame.error());
  const std::uint8_t flags = framing::echo_flags(query, config.authoritative);

  if (type == kTypeA) {
    const auto address = parse_ipv4(value);
    if (!address) return fail(DnsError::protocol("Invalid IPv4 address: " + std::string(value)));
    return framing::single_answer(*frame, flags, framing::kRa, kTypeA, ttl, *address);
  }
  if (type == kTypeAaaa) {
    const auto address = parse_ipv6(value);
    if (!address) return fail(DnsError::protocol("Invalid IPv6 address: " + std::string(value)));
    return framing::single_answer(*frame, flags, framing::kRa, kTypeAaaa, ttl, *address);
  }
  return fail(DnsError::protocol("Unsupported record type: " + std::to_string(type)));
}

}  // namespace orvik
