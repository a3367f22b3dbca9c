#include "xfr/transfer.hpp"

#include <fmt/format.h>

#include <memory>

#include "dns/builders.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "xfr/messages.hpp"
#include "xfr/tsig.hpp"

namespace orvik::xfr {

namespace {

constexpr std::uint8_t kRcodeNotAuth = 9;
constexpr std::uint16_t kClassIn = 1;
// Room kept in each message for its TSIG record: owner and algorithm names, fixed fields, MAC.
constexpr std::size_t kTsigRoom = 512;

Message rcode_reply(const Query& q, std::uint8_t rcode) {
  return build_rcode_response(q, rcode);
}

std::string_view tsig_error_name(std::uint16_t error) {
  switch (error) {
    case tsig::kBadKey:
      return "BADKEY";
    case tsig::kBadSig:
      return "BADSIG";
    case tsig::kBadTime:
      return "BADTIME";
    default:
      return "error";
  }
}

}  // namespace

bool is_transfer(const Query& q) noexcept {
  return !q.is_response() && q.opcode() == 0 && q.qdcount == 1 && q.has_question() &&
         (q.qtype == kTypeAxfr || q.qtype == kTypeIxfr);
}

// Reading starts at byte 4, behind the ID and flags, where the section counts lie. A message that
// is cut short or has no SOA in its authority section gives nullopt.
std::optional<std::uint32_t> ixfr_client_serial(Bytes wire) {
  WireReader r(wire, 4);
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  const std::uint16_t ns = r.u16();
  r.skip(2);
  for (std::uint16_t i = 0; i < qd && r.ok(); ++i) {
    skip_name(r);
    r.skip(4);
  }
  // Answer and authority records are walked as one run, its length widened to 32 bits because two
  // 16-bit counts can exceed 65535. With one answer and one authority record, i = 0 is passed over
  // even if it is an SOA, and i = 1 is examined.
  for (std::uint32_t i = 0; i < std::uint32_t{an} + ns && r.ok(); ++i) {
    skip_name(r);
    const std::uint16_t type = r.u16();
    r.skip(6);
    const std::uint16_t rdlength = r.u16();
    if (!r.ok() || r.remaining() < rdlength) return std::nullopt;
    const std::size_t end = r.pos() + rdlength;
    if (i >= an && type == kTypeSoa) {
      skip_name(r);
      skip_name(r);
      const std::uint32_t serial = r.u32();
      // The serial must end within the declared RDATA, or a short RDLENGTH would let bytes of the
      // next record pass as a serial.
      if (!r.ok() || r.pos() > end) return std::nullopt;
      return serial;
    }
    r.skip(rdlength);
  }
  return std::nullopt;
}

std::vector<Message> answer_transfer(const TransferRequest& req, const ZoneSnapshot& snap,
                                     const ServerConfig& config, History& history) {
  const Query& q = req.q;
  const bool axfr = q.qtype == kTypeAxfr;
  // A signed SOA question from a secondary: answered like any SOA question, but signed.
  const bool soa_query = q.qtype == kTypeSoa;
  const std::string_view kind = axfr ? "AXFR" : soa_query ? "SOA" : "IXFR";
  const std::string peer = req.peer.to_string();
  const auto tally = [&](bool served) {
    using metrics::Event;
    if (soa_query) return;
    metrics::count(axfr ? (served ? Event::AxfrServed : Event::AxfrRefused)
                        : (served ? Event::IxfrServed : Event::IxfrRefused));
  };
  // RFC 5936 4.2 leaves AXFR over UDP undefined.
  if (axfr && !req.tcp) return {build_formerr_response(q)};
  if (!soa_query && !config.transfer.allowed(req.peer)) {
    log::info(log::kXfr, "{} of {} refused to {}: address not allowed", kind, q.name(), peer);
    tally(false);
    return {rcode_reply(q, kRcodeRefused)};
  }
  auto record = tsig::find(q.wire);
  if (!record) return {build_formerr_response(q)};
  std::optional<tsig::Signer> signer;
  if (*record) {
    const tsig::Record& rec = **record;
    const auto check = tsig::verify_request(q.wire, rec, config.transfer.keys, req.now);
    if (check.error != 0) {
      log::warn(log::kXfr, "{} of {} refused to {}: TSIG {} (key {})", kind, q.name(), peer,
                tsig_error_name(check.error), rec.key_name);
      tally(false);
      return {tsig::error_reply(q, rec, check.error, check.key, req.now)};
    }
    signer.emplace(*check.key, rec.mac);
  } else if (!config.transfer.keys.empty()) {
    log::warn(log::kXfr, "{} of {} refused to {}: request not signed", kind, q.name(), peer);
    tally(false);
    return {rcode_reply(q, kRcodeRefused)};
  }
  const auto signed_all = [&](std::vector<Message> msgs) {
    if (signer) {
      for (Message& m : msgs) signer->sign(m, req.now);
    }
    return msgs;
  };

  const ZoneInfo* zone = snap.closest_zone(q.folded());
  if (q.qclass != kClassIn || zone == nullptr || owner_key(zone->name) != q.folded()) {
    // RFC 5936 2.2.1: no zone of that name here.
    tally(false);
    return signed_all({rcode_reply(q, kRcodeNotAuth)});
  }
  auto soa = zone_soa(*zone);
  if (!soa) {
    log::warn(log::kXfr, "Zone {} not transferred to {}: {}", zone->name, peer, soa.error().text());
    return signed_all({rcode_reply(q, kRcodeServFail)});
  }
  const std::uint32_t serial = soa_serial(soa->rdata);
  const std::size_t room = signer ? kTsigRoom : 0;
  const std::size_t limit = req.tcp ? kTcpMessageLimit : req.udp_limit;
  const auto packed = [&](std::span<const Rr* const> list) {
    return pack_records(q, list, limit > room ? limit - room : limit);
  };
  const auto servfail = [&](std::string_view why) {
    log::warn(log::kXfr, "{} of zone {} to {} failed: {}", kind, zone->name, peer, why);
    return signed_all({rcode_reply(q, kRcodeServFail)});
  };
  const Rr* const soa_alone[] = {&*soa};
  const auto done = [&](std::string_view form, std::size_t records, std::vector<Message> msgs) {
    log::info(log::kXfr, "{} of zone {} (serial {}) to {}: {} form, {} records in {} messages",
              kind, zone->name, serial, peer, form, records, msgs.size());
    tally(true);
    return signed_all(std::move(msgs));
  };
  auto alone = packed(soa_alone);
  if (!alone) return servfail(alone.error().text());
  if (soa_query) {
    log::debug(log::kXfr, "Signed SOA of zone {} (serial {}) to {}", zone->name, serial, peer);
    return signed_all(std::move(*alone));
  }
  std::optional<std::uint32_t> client;
  if (!axfr) {
    client = ixfr_client_serial(q.wire);
    if (!client) return signed_all({build_formerr_response(q)});
  }

  // A zone holding a record no message can hold is not sent at all: the secondaries keep the
  // version they have rather than one without it.
  const std::string name = owner_key(zone->name);
  std::optional<ZoneContent> content;
  LeftOut left = history.left_out(name);
  if (req.tcp && !req.history_current) {
    auto collected = collect_zone(snap, *zone, req.dnskey);
    if (!collected) return servfail(collected.error().text());
    content = std::move(*collected);
    left = content->left_out;
  }
  if (left.too_long > 0) {
    return servfail(fmt::format("{} records too long for a message", left.too_long));
  }
  // RFC 1995 2: the client is up to date.
  if (client && !serial_greater(serial, *client)) return done("SOA", 1, std::move(*alone));

  // The difference from the client's version, or the whole zone as AXFR (RFC 1995 4).
  std::vector<const Rr*> list;
  const auto add_delta = [&](const Delta& d) {
    list.clear();
    list.push_back(&*soa);
    list.push_back(&d.from_soa);
    for (const Rr& rr : d.removed) list.push_back(&rr);
    list.push_back(&d.to_soa);
    for (const Rr& rr : d.added) list.push_back(&rr);
    list.push_back(&*soa);
  };
  if (!req.tcp) {
    // Over UDP nothing is gathered from the store on the receiving loop: the difference as
    // kept, or the SOA alone when it is unknown or does not fit (RFC 1995 2).
    if (const auto delta = history.since(name, *soa, *client, std::nullopt)) {
      add_delta(*delta);
      auto msgs = packed(list);
      if (msgs && msgs->size() == 1) return done("IXFR", list.size(), std::move(*msgs));
    }
    return done("SOA", 1, std::move(*alone));
  }
  const auto left_out = [&](std::size_t skipped) {
    if (skipped == 0) return;
    log::warn(log::kXfr,
              "Zone {}: {} rows left out of the transfer (type not served or value unusable)",
              zone->name, skipped);
  };
  left_out(left.skipped);
  if (client) {
    // Unknown in the history's own version: against the collected one, by its digest.
    const auto delta = content ? history.since(name, content->soa, *client, content->digest)
                               : history.since(name, *soa, *client, std::nullopt);
    if (delta) {
      add_delta(*delta);
      // A difference holding a record too long for a message (one gone since) gives way to
      // the whole zone, which holds none.
      if (auto msgs = packed(list)) return done("IXFR", list.size(), std::move(*msgs));
    }
  }
  if (!content) {
    auto collected = collect_zone(snap, *zone, req.dnskey);
    if (!collected) return servfail(collected.error().text());
    content = std::move(*collected);
  }
  list.clear();
  list.reserve(content->body.size() + 2);
  list.push_back(&content->soa);
  for (const Rr& rr : content->body) list.push_back(&rr);
  list.push_back(&content->soa);
  auto msgs = packed(list);
  if (!msgs) return servfail(msgs.error().text());
  return done("AXFR", list.size(), std::move(*msgs));
}

}  // namespace orvik::xfr
