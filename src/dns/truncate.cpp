#include <algorithm>
#include <optional>

#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "utils/dns_utils.hpp"

namespace orvik {

namespace {

// RFC 1035 4.2.1: the most a UDP message may hold without EDNS.
constexpr std::size_t kClassicUdpLimit = 512;
constexpr std::size_t kDefaultPayload = 4096;

// What a truncated reply keeps.
struct Sections {
  std::uint16_t qdcount = 0;
  Bytes question;
  Bytes opt;
};

// The question section and the OPT record of the additional section, if any.
std::optional<Sections> find_sections(Bytes reply) {
  WireReader header(reply, 4);
  const std::uint16_t qdcount = header.u16();
  const std::uint16_t ancount = header.u16();
  const std::uint16_t nscount = header.u16();
  const std::uint16_t arcount = header.u16();
  if (!header.ok()) return std::nullopt;

  WireReader r(reply, kHeaderSize);
  for (std::uint32_t i = 0; i < qdcount; ++i) {
    if (!skip_question(r)) return std::nullopt;
  }
  Sections found;
  found.qdcount = qdcount;
  found.question = reply.subspan(kHeaderSize, r.pos() - kHeaderSize);
  // Each count is at most 65535, so the sum cannot wrap.
  for (std::uint32_t i = 0; i < std::uint32_t{ancount} + nscount; ++i) {
    if (!skip_record(r)) return std::nullopt;
  }
  for (std::uint32_t i = 0; i < arcount; ++i) {
    const std::size_t start = r.pos();
    const auto type = skip_record(r);
    if (!type) return std::nullopt;
    // RFC 6891 6.1.1: the OPT record is owned by the root.
    if (*type == kTypeOpt && reply[start] == 0) {
      found.opt = reply.subspan(start, r.pos() - start);
      break;
    }
  }
  return found;
}

Message truncated(Bytes reply, const Sections& kept) {
  WireWriter w;
  w.put_bytes(reply.first(2));
  w.put_u8(static_cast<std::uint8_t>(reply[2] | framing::kTc));
  w.put_u8(reply[3]);
  w.put_u16(kept.qdcount);
  w.put_u16(0);
  w.put_u16(0);
  w.put_u16(kept.opt.empty() ? 0 : 1);
  w.put_bytes(kept.question);
  w.put_bytes(kept.opt);
  return std::move(w).take();
}

}  // namespace

std::size_t udp_reply_limit(const Query& q) {
  if (!q.edns) return kClassicUdpLimit;
  // RFC 6891 6.2.5: sizes below 512 are treated as 512. Larger replies than our own size would
  // fragment on real paths (DNS Flag Day 2020).
  const std::size_t client =
      std::max<std::size_t>(kClassicUdpLimit, q.edns->payload_size.value_or(kDefaultPayload));
  return std::min<std::size_t>(client,
                               std::max<std::size_t>(kClassicUdpLimit, q.advertised_payload));
}

Message truncate_for_udp(Message reply, std::size_t limit) {
  if (reply.size() <= limit) return reply;
  // Nothing shorter than a header is a reply, and nothing fits a limit below one.
  if (reply.size() < kHeaderSize || limit < kHeaderSize) return {};

  const Bytes bytes(reply);
  // A question whose compression pointer reads on into the records cut away would leave the
  // client a message it cannot read: such a question goes with them.
  const auto usable = [limit](const Message& m) {
    return m.size() <= limit && is_well_formed_message(m);
  };
  if (auto sections = find_sections(bytes)) {
    Message out = truncated(bytes, *sections);
    if (usable(out)) return out;
    // Without the OPT record the client still learns to retry over TCP.
    sections->opt = {};
    out = truncated(bytes, *sections);
    if (usable(out)) return out;
  }
  return truncated(bytes, Sections{});
}

}  // namespace orvik
