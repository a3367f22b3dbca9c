#include "handlers/query.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dns/builders.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "rr/rrtype.hpp"
#include "xfr/service.hpp"

namespace orvik::handlers {

namespace {

// The pieces here are a few bytes: a loop costs less than a call to memcpy.
char* put(char* at, std::string_view s) noexcept {
  for (const char c : s) *at++ = c;
  return at;
}

constexpr char kPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243"
    "4445464748495051525354555657585960616263646566676869707172737475767778798081828384858687"
    "888990919293949596979899";

// Every query's line has a port: five digits made at once, the leading zeros left out.
char* put_u16(char* at, std::uint16_t value) noexcept {
  // Five digits and room for copying five bytes from any start: one fixed copy, no loop.
  std::array<char, 10> d{};
  std::uint32_t v = value;
  std::memcpy(d.data() + 3, kPairs + 2 * (v % 100), 2);
  v /= 100;
  std::memcpy(d.data() + 1, kPairs + 2 * (v % 100), 2);
  d[0] = static_cast<char>('0' + v / 100);
  const unsigned digits = value < 10      ? 1
                          : value < 100   ? 2
                          : value < 1000  ? 3
                          : value < 10000 ? 4
                                          : 5;
  std::memcpy(at, d.data() + 5 - digits, 5);
  return at + digits;
}

char* put_u32(char* at, std::uint32_t value) noexcept {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n != 0) *at++ = digits[--n];
  return at;
}

// An octet's text, its length first; copied whole, only its length counts.
struct Octet {
  std::array<char, 4> bytes;
};
constexpr std::array<Octet, 256> kOctets = [] {
  std::array<Octet, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    auto& o = t[v].bytes;
    if (v >= 100) {
      o = {3, static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
           static_cast<char>('0' + v % 10)};
    } else if (v >= 10) {
      o = {2, static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
    } else {
      o = {1, static_cast<char>('0' + v), 0, 0};
    }
  }
  return t;
}();

// Writes four bytes, of which the octet's text is the first one to three.
char* put_octet(char* at, unsigned char v) noexcept {
  const auto& o = kOctets[v].bytes;
  std::memcpy(at, o.data() + 1, 3);
  return at + o[0];
}

// Types that are asked for but never held (RFC 1035 3.2.3, RFC 1995 3).
std::string_view query_only_type(std::uint16_t qtype) noexcept {
  switch (qtype) {
    case 251:
      return "IXFR";
    case 252:
      return "AXFR";
    case kTypeAny:
      return "ANY";
    default:
      return {};
  }
}

// Room: "[" 45 "%" 10 "]:" 5, the longest address text.
char* put_client(char* at, const sockaddr* client) noexcept {
  if (client != nullptr && client->sa_family == AF_INET) {
    // The address and port only, in network order, not the whole structure.
    const auto* bytes = reinterpret_cast<const unsigned char*>(client);
    std::array<unsigned char, 4> octets{};
    std::memcpy(octets.data(), bytes + offsetof(sockaddr_in, sin_addr), 4);
    std::uint16_t port = 0;
    std::memcpy(&port, bytes + offsetof(sockaddr_in, sin_port), 2);
    at = put_octet(at, octets[0]);
    *at++ = '.';
    at = put_octet(at, octets[1]);
    *at++ = '.';
    at = put_octet(at, octets[2]);
    *at++ = '.';
    at = put_octet(at, octets[3]);
    *at++ = ':';
    return put_u16(at, ntohs(port));
  }
  if (client != nullptr && client->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, client, sizeof a);
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) == nullptr) return put(at, "?");
    *at++ = '[';
    at = put(at, text);
    if (a.sin6_scope_id != 0) {
      *at++ = '%';
      at = put_u32(at, a.sin6_scope_id);
    }
    at = put(at, "]:");
    return put_u16(at, ntohs(a.sin6_port));
  }
  return put(at, "?");
}

// The metrics' names of RCODEs 0-5; none for the rest, which they count as "other".
std::string_view rcode_name(unsigned rcode) noexcept {
  return rcode + 1 < metrics::kRcodeNames.size() ? metrics::kRcodeNames[rcode] : std::string_view{};
}

// The front ends' own words for the same events.
struct Texts {
  std::string_view malformed;
  std::string_view dropped;
  std::string_view no_domain;
  std::string_view query_for;
  std::string_view processing;
};

constexpr Texts kUdpTexts{"Received malformed query from ", "Dropped response message from ",
                          "Failed to extract domain from query", "UDP query for ",
                          "Processing query for domain: "};
constexpr Texts kTcpTexts{"Received malformed TCP query from ",
                          "Dropped TCP response message from ",
                          "Failed to extract domain from TCP query", "TCP query for ",
                          "Processing TCP query for domain: "};

}  // namespace

std::string_view query_fields(std::uint16_t qtype, Transport transport, const sockaddr* client,
                              FieldsRoom& room) noexcept {
  char* at = room.data();
  *at++ = ' ';
  if (const RrType* type = rr_type(qtype)) {
    at = put(at, type->mnemonic);
  } else if (const auto meta = query_only_type(qtype); !meta.empty()) {
    at = put(at, meta);
  } else {
    at = put_u16(put(at, "TYPE"), qtype);
  }
  std::memcpy(at, transport == Transport::Udp ? " udp " : " tcp ", 5);
  at += 5;
  at = put_client(at, client);
  return {room.data(), static_cast<std::size_t>(at - room.data())};
}

std::string client_text(const sockaddr* client) {
  FieldsRoom room;
  return {room.data(), static_cast<std::size_t>(put_client(room.data(), client) - room.data())};
}

void log_answer(Transport transport, const sockaddr* client, Bytes reply) {
  if (!log::enabled(log::kHandlers, log::Level::Debug)) return;
  const auto r = parse_query(reply);
  if (!r || !r->has_question()) return;
  FieldsRoom room;
  const auto fields = query_fields(r->qtype, transport, client, room);
  const unsigned rcode = r->flags_lo & 0x0Fu;
  const auto rcode_text = rcode_name(rcode);
  const auto source = metrics::last_source();
  const std::string_view source_text = source ? metrics::source_name(*source) : "none";
  if (rcode_text.empty()) {
    log::debug(log::kHandlers, "Answered {}{}: rcode=RCODE{} source={}", log::Name{r->name()},
               fields, rcode, source_text);
  } else {
    log::debug(log::kHandlers, "Answered {}{}: rcode={} source={}", log::Name{r->name()}, fields,
               rcode_text, source_text);
  }
}

Disposition screen_message(const std::optional<Query>& q, Transport transport,
                           const sockaddr* client, Resolver& resolver, Message& out) {
  const Texts& t = transport == Transport::Udp ? kUdpTexts : kTcpTexts;
  const bool debug = log::enabled(log::kHandlers, log::Level::Debug);
  if (!q) {
    if (debug) log::debug(log::kHandlers, "{}{}", t.malformed, client_text(client));
    return Disposition::Drop;
  }
  // Answering responses would let two servers bounce packets at each other for ever.
  if (q->is_response()) {
    if (debug) log::debug(log::kHandlers, "{}{}", t.dropped, client_text(client));
    return Disposition::Drop;
  }
  if (q->opcode() != 0) {
    auto reply = build_not_implemented_response(*q);
    if (!reply) return Disposition::Drop;
    out = std::move(*reply);
    return Disposition::Reply;
  }
  // RFC 9619 4: a standard query carries exactly one question. RFC 1035 4.1.4 leaves the label
  // types 01 and 10 reserved: such a name is no name to look up or pass on. RFC 6891 6.1.1: one
  // OPT record at most, in the additional section.
  if (q->qdcount != 1 || q->question_fault == NameCursor::Fault::ReservedLabelType ||
      q->opt_misplaced) {
    out = build_formerr_response(*q);
    return Disposition::Reply;
  }
  if (!q->has_question()) {
    log::info(log::kHandlers, "{}", t.no_domain);
    return Disposition::Drop;
  }
  if (debug) {
    log::debug(log::kHandlers, "{}{} from {}", t.query_for, log::Name{q->name()},
               client_text(client));
  }
  if (log::enabled(log::kHandlers, log::Level::Info)) {
    FieldsRoom room;
    log::write_named(log::kHandlers, log::Level::Info, t.processing, q->name(),
                     query_fields(q->qtype, transport, client, room));
  }
  if (debug) metrics::clear_source();
  if (!resolver.try_answer(*q, transport, out)) return Disposition::Later;
  if (debug) log_answer(transport, client, out);
  return Disposition::Reply;
}

Disposition screen_transfer(const Query& q, const asio::ip::address& peer, Worker& worker,
                            Message& out) {
  auto snap = worker.resolver.snapshot();
  if (!snap) {
    auto reply = build_servfail_response(q);
    if (!reply) return Disposition::Drop;
    out = std::move(*reply);
    return Disposition::Reply;
  }
  out = worker.transfers->answer_udp(q, peer, **snap);
  return out.empty() ? Disposition::Drop : Disposition::Reply;
}

}  // namespace orvik::handlers
