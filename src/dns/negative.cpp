#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "rr/rdata.hpp"
#include "utils/dns_utils.hpp"

namespace orvik {

namespace {

// The TTL of the NS records in authority, and of an SOA the server makes up itself.
constexpr std::uint32_t kNegativeTtl = 600;
// Numbers of an SOA made up for a zone without a usable one.
constexpr framing::SoaNumbers kSynthesisedSoaNumbers{1, 10800, 3600, 604800, 86400};

// A zone's authority records in wire form. Negative answers repeat them, and reading the SOA
// text was most of such an answer's cost, so each thread keeps those of the zones it answered
// last, found again by comparing the zone's texts.
struct ZoneAuthority {
  ZoneInfo zone;  // what the rest was made from
  std::optional<Message> owner;
  std::optional<Message> soa;
  std::uint32_t soa_ttl = 0;
  std::vector<Message> nameservers;
  // The records put_zone_authority() writes, written out once: most answers have room for all.
  Message records;
  std::uint16_t count = 0;
};

// RFC 2308 3: the zone's own SOA, its TTL the lesser of the record's TTL and its MINIMUM. A zone
// without a usable SOA text gets one made from its first name server and a hostmaster mailbox,
// since a negative answer without an SOA cannot be cached.
ZoneAuthority make_authority(const ZoneInfo& zone) {
  ZoneAuthority a;
  a.zone = zone;
  if (auto owner = framing::stored_name(zone.name)) a.owner = std::move(*owner);
  if (zone.soa) {
    if (auto rdata = rdata::soa(*zone.soa)) {
      // MINIMUM is the last field of the RDATA.
      WireReader tail(*rdata, rdata->size() - 4);
      const std::uint64_t minimum = tail.u32();
      // RFC 2181 8: never above 2^31 - 1, whatever the row or the MINIMUM field says.
      a.soa_ttl = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::min<std::uint64_t>(zone.soa_ttl, minimum), kMaxTtl));
      a.soa = std::move(*rdata);
    }
  }
  if (!a.soa) {
    const std::string_view primary = zone.nameservers.empty() || zone.nameservers[0].empty()
                                         ? std::string_view(kFallbackNameServer)
                                         : std::string_view(zone.nameservers[0]);
    if (auto rdata =
            framing::soa_rdata(primary, "hostmaster." + zone.name, kSynthesisedSoaNumbers)) {
      a.soa = std::move(*rdata);
      a.soa_ttl = kNegativeTtl;
    }
  }
  for (const std::string& ns : zone.nameservers) {
    // An empty setting names no server; an NS record for it would point at the root.
    if (ns.empty()) continue;
    if (auto name = framing::stored_name(ns)) a.nameservers.push_back(std::move(*name));
  }
  if (a.owner) {
    // As put_zone_authority() goes record by record: an SOA that cannot be written is left
    // out, an NS record that cannot ends the list.
    WireWriter w;
    if (a.soa && write_rr(w, *a.owner, kTypeSoa, a.soa_ttl, *a.soa)) ++a.count;
    for (const Message& name : a.nameservers) {
      if (!write_rr(w, *a.owner, kTypeNs, kNegativeTtl, name)) break;
      ++a.count;
    }
    a.records = std::move(w).take();
  }
  return a;
}

const ZoneAuthority& authority_of(const ZoneInfo& zone) {
  constexpr std::size_t kKept = 4;
  thread_local std::array<std::optional<ZoneAuthority>, kKept> kept;
  thread_local std::size_t next = 0;
  for (const auto& k : kept) {
    if (k && k->zone == zone) return *k;
  }
  auto& slot = kept[next];
  next = (next + 1) % kKept;
  slot = make_authority(zone);
  return *slot;
}

void put_zone_authority(framing::ResponseWriter& w, const ZoneInfo& zone) {
  const ZoneAuthority& a = authority_of(zone);
  // A configured zone name no name can hold gets no authority records.
  if (!a.owner) return;
  if (w.authority_block(a.records, a.count)) return;
  if (a.soa) (void)w.authority(*a.owner, kTypeSoa, a.soa_ttl, *a.soa);
  for (const Message& name : a.nameservers) {
    if (!w.authority(*a.owner, kTypeNs, kNegativeTtl, name)) break;
  }
}

// NXDOMAIN and NODATA differ only in the RCODE (RFC 2308 2.1, 2.2).
std::optional<Message> build_negative_response(const Query& q, const ZoneInfo* zone,
                                               bool authoritative, std::uint8_t rcode,
                                               Message buffer) {
  if (!q.has_question()) return std::nullopt;
  framing::ResponseWriter w(q, authoritative, rcode, std::move(buffer));
  if (zone) put_zone_authority(w, *zone);
  return std::move(w).finish();
}

// A response that carries nothing but its RCODE; nothing is vouched for, so never AA.
Message bare_rcode_response(const Query& q, std::uint8_t rcode) {
  return framing::ResponseWriter(q, false, rcode).finish();
}

}  // namespace

std::optional<Message> build_nxdomain_response(const Query& q, const ZoneInfo* zone,
                                               bool authoritative, Message buffer) {
  return build_negative_response(q, zone, authoritative, kRcodeNxDomain, std::move(buffer));
}

std::optional<Message> build_nodata_response(const Query& q, const ZoneInfo* zone,
                                             bool authoritative, Message buffer) {
  return build_negative_response(q, zone, authoritative, kRcodeNoError, std::move(buffer));
}

Message build_chain_response(const Query& q, std::span<const WireRecord> answers,
                             bool authoritative, std::uint8_t rcode,
                             std::span<const WireRecord> authority, const ZoneInfo* zone,
                             Message buffer, std::size_t limit) {
  framing::ResponseWriter w(q, authoritative, rcode, std::move(buffer), limit);
  for (const WireRecord& rr : answers) {
    if (!w.answer(rr.owner, rr.type, rr.ttl, rr.rdata)) break;
  }
  for (const WireRecord& rr : authority) {
    if (!w.authority(rr.owner, rr.type, rr.ttl, rr.rdata)) break;
  }
  if (zone != nullptr) put_zone_authority(w, *zone);
  return std::move(w).finish();
}

std::optional<Message> build_not_implemented_response(const Query& q) {
  // Opcode and RD echoed; the query's QR, AA and TC dropped (RFC 8906 8.1.4).
  if (q.has_question()) return bare_rcode_response(q, kRcodeNotImp);
  // Only a header: answered as a bare header (RFC 8906 8.1.4).
  if (q.wire.size() != kHeaderSize) return std::nullopt;
  Query header_only = q;
  header_only.edns.reset();
  return bare_rcode_response(header_only, kRcodeNotImp);
}

std::optional<Message> build_servfail_response(const Query& q) {
  if (!q.has_question()) return std::nullopt;
  return bare_rcode_response(q, kRcodeServFail);
}

Message build_rcode_response(const Query& q, std::uint8_t rcode) {
  Query bare = q;
  bare.edns.reset();
  return bare_rcode_response(bare, rcode);
}

Message build_refused_response(const Query& q) {
  return bare_rcode_response(q, kRcodeRefused);
}

Message build_formerr_response(const Query& q) {
  Query bare = q;
  bare.question = {};
  bare.edns.reset();
  return bare_rcode_response(bare, kRcodeFormErr);
}

Message build_badvers_response(const Query& q) {
  // The extended RCODE 1 over the header's 0 makes 16, BADVERS (RFC 6891 6.1.3).
  return framing::ResponseWriter(q, false, kRcodeNoError).finish(1);
}

}  // namespace orvik
