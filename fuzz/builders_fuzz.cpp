// Outside bytes as the query of every builder that needs no zone store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/builders.hpp"
#include "log/log.hpp"

namespace {

const std::string& builtin_ds() {
  static const std::string text = [] {
    orvik::log::init("off", orvik::log::Style::Never);
    auto config = orvik::ServerConfig::from_env();
    if (!config || config->ds_records.empty()) std::abort();
    return config->ds_records.front();
  }();
  return text;
}

// Every response copies the query's ID and survives truncation within the limit.
void check(orvik::Bytes query, const orvik::Message& reply) {
  if (reply.size() < 12 || reply[0] != query[0] || reply[1] != query[1]) std::abort();
  if ((reply[2] & 0x80) == 0) std::abort();
  const orvik::Message cut = orvik::truncate_for_udp(reply, 512);
  if (cut.size() > 512) std::abort();
}

template <typename R>
void check(orvik::Bytes query, const R& reply) {
  if (reply) check(query, *reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvik::Bytes query(data, size);
  orvik::ServerConfig config;
  config.authoritative = size % 2 == 0;

  check(query, orvik::build_dns_response(query, "192.0.2.1", 300, config));
  check(query, orvik::build_dns_response(query, "2001:db8::1", 300, config, orvik::kTypeAaaa));
  for (const std::uint16_t type : {orvik::kTypeCname, orvik::kTypeMx, orvik::kTypeTxt}) {
    check(query, orvik::build_generic_record_response(query, "10 mail.server.example", 60, type));
  }
  check(
      query,
      orvik::build_soa_response(
          query, "ns1.server.example. hostmaster.server.example. 1 10800 3600 604800 86400", 3600));
  check(query, orvik::build_not_implemented_response(query, config.authoritative));
  check(query, orvik::build_servfail_response(query));
  check(query, orvik::build_ds_response(query, builtin_ds(), 3600));
  return 0;
}
