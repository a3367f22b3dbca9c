#include "dns/pipeline.hpp"

#include <string_view>

#include "cache/cache.hpp"
#include "db/zone_store.hpp"
#include "dns/builders.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

constexpr std::uint32_t kDnssecTtl = 3600;

// The stored record_type that answers a query type; empty for types served from nowhere.
std::string_view type_text(std::uint16_t qtype) {
  switch (qtype) {
    case kTypeA:
      return "A";
    case kTypeNs:
      return "NS";
    case kTypeCname:
      return "CNAME";
    case kTypeSoa:
      return "SOA";
    case kTypePtr:
      return "PTR";
    case kTypeMx:
      return "MX";
    case kTypeTxt:
      return "TXT";
    case kTypeAaaa:
      return "AAAA";
    default:
      return "";
  }
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// A configured DS or DNSKEY text belongs to its owner alone (RFC 4035 5.2): serving it for other
// names breaks validation of everything below them.
bool owned_by(std::string_view record_text, std::string_view name) {
  const auto pieces = split_unicode_space(record_text);
  if (pieces.empty()) return false;
  return ascii_iequal(strip_trailing_dots(pieces.front()), strip_trailing_dots(name));
}

const Record* first_of_type(const std::vector<Record>& records, std::string_view type) {
  for (const auto& r : records) {
    if (r.record_type == type) return &r;
  }
  return nullptr;
}

Result<Message> answer_from_record(Bytes query, const std::string& name, std::uint16_t qtype,
                                   const Record& record, const std::vector<Record>& records,
                                   const ServerConfig& config) {
  const auto ttl = static_cast<std::uint32_t>(record.ttl);
  switch (qtype) {
    case kTypeA:
    case kTypeAaaa:
      CACHE.set(name, qtype, record.value, record.ttl);
      return build_dns_response(query, record.value, ttl, config, qtype);
    case kTypeNs:
      return build_ns_response(query, records);
    case kTypeSoa:
      return build_soa_response(query, record.value, ttl);
    case kTypeCname:
    case kTypePtr:
    case kTypeMx:
    case kTypeTxt:
      return build_generic_record_response(query, record.value, ttl, qtype);
    default:
      return fail(DnsError::protocol("Unsupported record type"));
  }
}

Result<Message> or_error(std::optional<Message> reply, const char* error) {
  if (reply) return std::move(*reply);
  return fail(DnsError::protocol(error));
}

}  // namespace

asio::awaitable<Result<Message>> generate_dns_response(Bytes query, std::string name,
                                                       const ServerConfig& config,
                                                       Transport client) {
  const std::uint16_t qtype = extract_query_type(query).value_or(kTypeA);

  if (qtype == kTypeDs && !config.ds_records.empty() && owned_by(config.ds_records.front(), name)) {
    co_return build_ds_response(query, config.ds_records.front(), kDnssecTtl);
  }
  if (qtype == kTypeDnskey && !config.dnssec_keys.empty() &&
      owned_by(config.dnssec_keys.front(), name)) {
    co_return build_dnskey_response(query, config.dnssec_keys.front(), kDnssecTtl);
  }

  if (qtype == kTypeA || qtype == kTypeAaaa) {
    if (auto hit = CACHE.get(name, qtype)) {
      co_return build_dns_response(query, hit->first, static_cast<std::uint32_t>(hit->second),
                                   config, qtype);
    }
  }

  const auto records = lookup_records(config.db_path, name);
  if (const Record* match = first_of_type(records, type_text(qtype))) {
    co_return answer_from_record(query, name, qtype, *match, records, config);
  }

  // A name that exists is answered here in both modes, never denied or sent away (RFC 8020).
  if (!records.empty() || has_descendants(config.db_path, name)) {
    if (qtype != kTypeCname) {
      // RFC 1034 4.3.2: the alias is the answer; the client follows it.
      if (const Record* alias = first_of_type(records, "CNAME")) {
        co_return build_generic_record_response(query, alias->value,
                                                static_cast<std::uint32_t>(alias->ttl), kTypeCname);
      }
    }
    co_return or_error(build_nodata_response(query, config.authoritative), "NODATA");
  }

  const auto zones = get_authoritative_zones(config.db_path);
  if (config.authoritative && find_closest_parent_zone(name, zones)) {
    co_return or_error(build_nxdomain_response(query, true), "NXDOMAIN");
  }

  co_return co_await forward_query(query, config, client);
}

}  // namespace orvik
