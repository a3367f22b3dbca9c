#include "handlers/query.hpp"

#include "dns/builders.hpp"
#include "dns/pipeline.hpp"
#include "log/log.hpp"
#include "utils/dns_utils.hpp"

namespace orvik::handlers {

namespace {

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

asio::awaitable<Result<std::optional<Message>>> answer_message(Bytes query, const std::string& from,
                                                               const ServerConfig& config,
                                                               Transport transport) {
  const Texts& t = transport == Transport::Udp ? kUdpTexts : kTcpTexts;
  if (query.size() < 12) {
    log::debug(log::kHandlers, "{}{}", t.malformed, from);
    co_return std::nullopt;
  }
  // Answering responses would let two servers bounce packets at each other for ever.
  if ((query[2] & 0x80) != 0) {
    log::debug(log::kHandlers, "{}{}", t.dropped, from);
    co_return std::nullopt;
  }
  if ((query[2] & 0x78) != 0) co_return build_not_implemented_response(query, config.authoritative);

  auto name = extract_domain(query);
  if (!name) {
    log::info(log::kHandlers, "{}", t.no_domain);
    co_return std::nullopt;
  }
  log::debug(log::kHandlers, "{}{} from {}", t.query_for, *name, from);
  log::info(log::kHandlers, "{}{}", t.processing, *name);
  auto answer = co_await generate_dns_response(query, *name, config, transport);
  if (answer) co_return std::move(*answer);
  // A failure to resolve is no proof that the name is missing (RFC 2308 7.1).
  if (auto servfail = build_servfail_response(query)) co_return std::move(*servfail);
  co_return fail(DnsError::protocol("SERVFAIL"));
}

}  // namespace orvik::handlers
