#include "handlers/query.hpp"

#include "dns/builders.hpp"
#include "log/log.hpp"
#include "xfr/service.hpp"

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

Disposition screen_message(const std::optional<Query>& q, Transport transport,
                           const std::function<std::string()>& from, Resolver& resolver,
                           Message& out) {
  const Texts& t = transport == Transport::Udp ? kUdpTexts : kTcpTexts;
  if (!q) {
    if (log::enabled(log::kHandlers, log::Level::Debug)) {
      log::debug(log::kHandlers, "{}{}", t.malformed, from());
    }
    return Disposition::Drop;
  }
  // Answering responses would let two servers bounce packets at each other for ever.
  if (q->is_response()) {
    if (log::enabled(log::kHandlers, log::Level::Debug)) {
      log::debug(log::kHandlers, "{}{}", t.dropped, from());
    }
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
  if (log::enabled(log::kHandlers, log::Level::Debug)) {
    log::debug(log::kHandlers, "{}{} from {}", t.query_for, log::Name{q->name()}, from());
  }
  if (log::enabled(log::kHandlers, log::Level::Info)) {
    log::write_named(log::kHandlers, log::Level::Info, t.processing, q->name());
  }
  return resolver.try_answer(*q, transport, out) ? Disposition::Reply : Disposition::Later;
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
