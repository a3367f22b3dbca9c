#include <string>

#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// The TTL of the authority records; the SOA's bounds how long resolvers keep the negative answer
// (RFC 2308 5).
constexpr std::uint32_t kNegativeTtl = 600;
// Where NSCOUNT sits in the header (RFC 1035 4.1.1).
constexpr std::size_t kNscountAt = 8;
// Numbers of every SOA the negative answers carry; only the names come from the zone.
constexpr framing::SoaNumbers kNegativeSoaNumbers{1, 10800, 3600, 604800, 86400};

// The authority section for a name under `zone`: its SOA, then its NS records, all owned by the
// zone name. Gives the number of records written.
std::uint16_t put_zone_authority(WireWriter& w, const ZoneInfo& zone) {
  const Message owner = encode_dns_name(zone.name);
  std::uint16_t written = 0;

  // RFC 2308 3: without an SOA the answer cannot be cached, so a zone without a usable SOA text
  // gets one made from its first name server (or the fallback one) and a hostmaster mailbox.
  const auto words = zone.soa ? split_unicode_space(*zone.soa) : std::vector<std::string_view>{};
  const Message soa =
      words.size() >= 7
          ? framing::soa_rdata(words[0], words[1], kNegativeSoaNumbers)
          : framing::soa_rdata(zone.nameservers.empty() ? std::string_view(kFallbackNameServer)
                                                        : std::string_view(zone.nameservers[0]),
                               "hostmaster." + zone.name, kNegativeSoaNumbers);
  if (framing::put_record(w, owner, kTypeSoa, kNegativeTtl, soa)) ++written;

  for (const std::string& ns : zone.nameservers) {
    if (written == 0xFFFF) break;
    if (framing::put_record(w, owner, kTypeNs, kNegativeTtl, encode_dns_name(ns))) ++written;
  }
  return written;
}

// NXDOMAIN and NODATA differ only in the RCODE (RFC 2308 2.1, 2.2).
std::optional<Message> build_negative_response(Bytes query, bool authoritative,
                                               std::uint8_t rcode) {
  const auto name = extract_domain(query);
  if (!name) return std::nullopt;
  const auto config = ServerConfig::from_env();
  if (!config) return std::nullopt;
  const auto zones = get_authoritative_zones(config->db_path);
  const auto zone = find_closest_parent_zone(*name, zones);

  const auto frame = framing::frame_query(query);
  if (!frame) return std::nullopt;
  WireWriter w = framing::start_response(*frame, framing::echo_flags(query, authoritative),
                                         static_cast<std::uint8_t>(framing::kRa | rcode), 0, 0);
  if (zone) w.patch_u16(kNscountAt, put_zone_authority(w, *zone));
  return framing::finish_response(std::move(w), *frame);
}

}  // namespace

std::optional<Message> build_nxdomain_response(Bytes query, bool authoritative) {
  return build_negative_response(query, authoritative, kRcodeNxDomain);
}

std::optional<Message> build_nodata_response(Bytes query, bool authoritative) {
  return build_negative_response(query, authoritative, kRcodeNoError);
}

std::optional<Message> build_not_implemented_response(Bytes query, bool authoritative) {
  if (query.size() < framing::kHeaderSize) return std::nullopt;
  const auto question = question_section(query);
  if (!question) return std::nullopt;
  // Opcode and RD echoed; the query's QR, AA and TC dropped.
  constexpr std::uint8_t kOpcodeAndRd = 0x78 | framing::kRd;
  const auto flags = static_cast<std::uint8_t>(framing::kQr | (query[2] & kOpcodeAndRd) |
                                               (authoritative ? framing::kAa : 0));
  const framing::Frame frame = framing::frame_with(query, *question);
  return framing::finish_response(
      framing::start_response(frame, flags, static_cast<std::uint8_t>(framing::kRa | kRcodeNotImp),
                              0, 0),
      frame);
}

std::optional<Message> build_servfail_response(Bytes query) {
  const auto frame = framing::frame_query(query);
  if (!frame) return std::nullopt;
  return framing::finish_response(
      framing::start_response(*frame, framing::echo_flags(query, false),
                              static_cast<std::uint8_t>(framing::kRa | kRcodeServFail), 0, 0),
      *frame);
}

}  // namespace orvik
