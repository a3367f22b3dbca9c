#include "dns/pipeline.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iterator>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/cache.hpp"
#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "dns/store_wait.hpp"
#include "metrics/counters.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

constexpr std::uint32_t kDnssecTtl = 3600;
// The most CNAME records one answer follows (a loop ends sooner).
constexpr std::size_t kMaxChain = 8;
// How long a query may wait for another connection's lock on the store.
constexpr std::chrono::milliseconds kStoreWait{5000};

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

// The rows of one type, in store order. They stand together unless owner spellings that differ
// in case were merged; only then are they copied, into `spare`.
std::span<const Record> of_type(const std::vector<Record>* records, std::uint16_t type,
                                std::vector<Record>& spare) {
  if (records == nullptr || type == 0) return {};
  const auto is_type = [type](const Record& r) { return r.type == type; };
  const auto first = std::find_if(records->begin(), records->end(), is_type);
  const auto last = std::find_if_not(first, records->end(), is_type);
  if (std::find_if(last, records->end(), is_type) == records->end()) return {first, last};
  spare.clear();
  std::copy_if(first, records->end(), std::back_inserter(spare), is_type);
  return spare;
}

const Record* first_of_type(const std::vector<Record>* records, std::uint16_t type) {
  if (records == nullptr || type == 0) return nullptr;
  for (const auto& r : *records) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// One answer record as the pipeline gathers them for a chain.
struct Rr {
  Message owner;
  std::uint16_t type;
  std::uint32_t ttl;
  Message rdata;
};

// The RDATA of a stored record; a record that cannot be served fails with its fault.
Result<Message> rdata_of(const Record& r) {
  if (!r.fault.empty()) return fail(DnsError::config(r.fault));
  return r.rdata;
}

Message servfail_or_empty(const Query& q) {
  return build_servfail_response(q).value_or(Message{});
}

// The reply a builder made, or SERVFAIL when it could not make one.
template <typename Built>
Message or_servfail(const Query& q, Built built) {
  return built ? std::move(*built) : servfail_or_empty(q);
}

// A name copied out of a message, written uncompressed.
bool expand_name(Bytes msg, WireReader& r, WireWriter& out) {
  NameCursor name(msg, r.pos());
  Bytes label;
  while (name.next(label)) {
    out.put_u8(static_cast<std::uint8_t>(label.size()));
    out.put_bytes(label);
  }
  if (!name.done()) return false;
  out.put_u8(0);
  r.skip(name.end() - r.pos());
  return r.ok();
}

// The answer records of an upstream reply, with every name that compression may have shortened
// written out in full, so they can follow records of another message.
std::vector<Rr> answer_records(Bytes reply) {
  std::vector<Rr> out;
  WireReader r(reply, 4);
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  r.skip(4);
  for (std::uint16_t i = 0; i < qd && r.ok(); ++i) {
    WireWriter ignored;
    if (!expand_name(reply, r, ignored)) return {};
    r.skip(4);
  }
  for (std::uint16_t i = 0; i < an && r.ok(); ++i) {
    Rr rr;
    WireWriter owner;
    if (!expand_name(reply, r, owner)) return {};
    rr.owner = std::move(owner).take();
    rr.type = r.u16();
    const std::uint16_t cls = r.u16();
    rr.ttl = r.u32();
    const std::uint16_t rdlength = r.u16();
    if (!r.ok() || r.remaining() < rdlength) return {};
    const std::size_t end = r.pos() + rdlength;
    WireWriter rdata;
    bool ok = true;
    switch (rr.type) {
      case kTypeCname:
      case kTypeNs:
      case kTypePtr:
        ok = expand_name(reply, r, rdata);
        break;
      case kTypeMx:
        rdata.put_u16(r.u16());
        ok = expand_name(reply, r, rdata);
        break;
      case kTypeSoa:
        ok = expand_name(reply, r, rdata) && expand_name(reply, r, rdata);
        rdata.put_bytes(r.bytes(20));
        break;
      default:
        rdata.put_bytes(r.bytes(rdlength));
        break;
    }
    if (!ok || !r.ok() || r.pos() != end) return {};
    rr.rdata = std::move(rdata).take();
    if (cls == framing::kClassIn) out.push_back(std::move(rr));
  }
  return out;
}

// A query for the last target of a chain that left the held zones: recursion desired, our own
// payload size offered.
Message target_query(std::string_view target, std::uint16_t qtype, std::uint16_t payload) {
  WireWriter w;
  w.put_u16(0);
  w.put_u8(framing::kRd);
  w.put_u8(0);
  w.put_u16(1);
  w.put_u16(0);
  w.put_u16(0);
  w.put_u16(1);
  w.put_bytes(encode_dns_name(target));
  w.put_u16(qtype);
  w.put_u16(framing::kClassIn);
  w.put_u8(0);
  w.put_u16(kTypeOpt);
  w.put_u16(payload);
  w.put_u32(0);
  w.put_u16(0);
  return std::move(w).take();
}

Message answer_with(const Query& q, const std::vector<Rr>& rrs, Message buffer) {
  framing::ResponseWriter w(q, framing::reply_flags(q, true), 0, std::move(buffer));
  for (const Rr& rr : rrs) {
    if (!w.answer(rr.owner, rr.type, rr.ttl, rr.rdata)) break;
  }
  return std::move(w).finish();
}

}  // namespace

// What resolve() decided beyond a reply written into `out`.
struct Resolver::Plan {
  enum class Kind { Answered, Forward, ForwardTarget } kind = Kind::Answered;
  // ForwardTarget: the chain so far and the query for its last target.
  std::vector<Rr> chain;
  Message target_query;
  // The query was looked at once already, when it was received.
  bool again = false;
};

std::shared_ptr<ServerContext> make_server_context(ServerConfig config) {
  auto ctx = std::make_shared<ServerContext>();
  ctx->store = open_zone_store(config.db_path);
  ctx->store_waits = std::make_shared<StoreWaitPool>(ctx->store, 2);
  ctx->forwards = std::make_shared<ForwardLimiter>(config.max_forwards);
  ctx->dnssec_keys = std::make_shared<DnssecKeys>(config.dnssec_keys);
  ctx->fallback_zone.name = config.default_domain;
  ctx->fallback_zone.nameservers = config.ns_records;
  ctx->config = std::move(config);
  return ctx;
}

Resolver::Resolver(std::shared_ptr<ServerContext> ctx)
    : ctx_(std::move(ctx)), reader_(ctx_->store), keys_(*ctx_->dnssec_keys) {
  // The connection is opened now, while descriptors are to be had; a worker that first needs
  // the store when the process has run out of them must still answer from it.
  (void)reader_.current(std::chrono::milliseconds(0));
}

Resolver::Plan Resolver::resolve(const Query& q, Transport client, const ZoneSnapshot& snap,
                                 Message& out) {
  const ServerConfig& config = ctx_->config;
  const std::string_view folded = q.folded();
  const std::vector<Record>* records = snap.records(folded);
  const ZoneInfo* zone = nullptr;
  if (snap.has_zones()) {
    zone = snap.closest_zone(folded);
  } else if (find_closest_parent_zone(folded, std::span(&ctx_->fallback_zone, 1))) {
    zone = &ctx_->fallback_zone;
  }
  auto reply = [&](Result<Message> r) {
    out = or_servfail(q, std::move(r));
    return Plan{};
  };

  // RFC 8482 4.1: over UDP one RRset of the name stands for all of them; TCP gets every one.
  if (q.qtype == kTypeAny && records != nullptr) {
    std::vector<Rr> rrs;
    std::optional<std::uint16_t> first;
    for (const Record& r : *records) {
      if (r.type == 0 || (client == Transport::Udp && first && *first != r.type)) continue;
      auto rdata = rdata_of(r);
      if (!rdata) return reply(fail(std::move(rdata.error())));
      first = r.type;
      rrs.push_back(Rr{Message(framing::kQuestionName.begin(), framing::kQuestionName.end()),
                       r.type, static_cast<std::uint32_t>(r.ttl), std::move(*rdata)});
    }
    if (!rrs.empty()) {
      metrics::answered(metrics::Source::Store);
      out = answer_with(q, rrs, std::move(out));
      return Plan{};
    }
  }

  const std::uint16_t wanted = q.qtype == kTypeAny ? 0 : q.qtype;
  std::vector<Record> spare;
  if (first_of_type(records, wanted) != nullptr) {
    metrics::answered(metrics::Source::Store);
    auto rows = of_type(records, wanted, spare);
    switch (q.qtype) {
      case kTypeA:
      case kTypeAaaa: {
        CACHE.set(std::string(q.name()), q.qtype, std::vector<Record>(rows.begin(), rows.end()));
        return reply(build_dns_response(q, rows, config.authoritative, q.qtype, std::move(out)));
      }
      case kTypeNs:
        return reply(build_ns_response(q, *records));
      // A zone has one SOA and a name one CNAME (RFC 1034 3.6.2): the first row stands.
      case kTypeSoa:
      case kTypeCname:
        return reply(build_generic_record_response(q, rows.first(1), q.qtype, std::move(out)));
      default:
        return reply(build_generic_record_response(q, rows, q.qtype, std::move(out)));
    }
  }

  // RFC 1034 4.3.2 step 3a: an alias answers with itself and what its target holds.
  if (const Record* alias = first_of_type(records, kTypeCname);
      alias != nullptr && q.qtype != kTypeCname) {
    Plan plan;
    std::vector<std::string> seen{std::string(folded)};
    auto rdata = rdata_of(*alias);
    if (!rdata) return reply(fail(std::move(rdata.error())));
    plan.chain.push_back(Rr{Message(framing::kQuestionName.begin(), framing::kQuestionName.end()),
                            kTypeCname, static_cast<std::uint32_t>(alias->ttl), std::move(*rdata)});
    std::string target(strip_trailing_dots(alias->value));
    while (true) {
      const std::string target_folded = fold_name(target);
      const ZoneInfo* target_zone = snap.has_zones() ? snap.closest_zone(target_folded) : nullptr;
      if (target_zone == nullptr) {
        if (q.rd() && !config.forwarders.empty()) {
          plan.kind = Plan::Kind::ForwardTarget;
          plan.target_query = target_query(target, q.qtype, q.advertised_payload);
          return plan;
        }
        break;
      }
      const std::vector<Record>* at = snap.records(target_folded);
      const Message owner = encode_dns_name(target);
      const auto rows = of_type(at, wanted, spare);
      if (!rows.empty()) {
        for (const Record& r : rows) {
          auto data = rdata_of(r);
          if (!data) return reply(fail(std::move(data.error())));
          plan.chain.push_back(
              Rr{owner, q.qtype, static_cast<std::uint32_t>(r.ttl), std::move(*data)});
        }
        break;
      }
      const Record* next = first_of_type(at, kTypeCname);
      if (next == nullptr || plan.chain.size() >= kMaxChain) break;
      if (std::find(seen.begin(), seen.end(), target_folded) != seen.end()) break;
      seen.push_back(target_folded);
      auto data = rdata_of(*next);
      if (!data) return reply(fail(std::move(data.error())));
      plan.chain.push_back(
          Rr{owner, kTypeCname, static_cast<std::uint32_t>(next->ttl), std::move(*data)});
      target = std::string(strip_trailing_dots(next->value));
    }
    metrics::answered(metrics::Source::Store);
    out = answer_with(q, plan.chain, std::move(out));
    return Plan{};
  }

  // A name that exists inside a held zone is answered here in both modes, never denied or sent
  // away (RFC 8020); above or outside every zone it is no name of ours.
  if (zone != nullptr && (records != nullptr || snap.exists(folded))) {
    metrics::answered(metrics::Source::Negative);
    out = or_servfail(q, build_nodata_response(q, zone, config.authoritative, std::move(out)));
    return Plan{};
  }
  if (config.authoritative && zone != nullptr) {
    metrics::answered(metrics::Source::Negative);
    out = or_servfail(q, build_nxdomain_response(q, zone, true, std::move(out)));
    return Plan{};
  }
  return Plan{Plan::Kind::Forward, {}, {}};
}

Resolver::Step Resolver::attempt(const Query& q, Transport client, Message& out, Plan& plan,
                                 const ZoneSnapshot* seen) {
  const ServerConfig& config = ctx_->config;
  // RFC 6891 6.1.3: a version this server does not speak is refused before anything else.
  if (q.edns && q.edns->version > 0) {
    out = build_badvers_response(q);
    return Step::Answered;
  }
  // RFC 1034 3.7.1: data is held in class IN only; ANY is answered from it without AA.
  if (q.qclass != framing::kClassIn && q.qclass != framing::kClassAny) {
    out = build_refused_response(q);
    return Step::Answered;
  }
  if (q.qtype == kTypeDs && !config.ds_records.empty() &&
      owned_by(config.ds_records.front(), q.name())) {
    out = or_servfail(q, build_ds_response(q, config.ds_records.front(), kDnssecTtl));
    metrics::answered(metrics::Source::Configuration);
    return Step::Answered;
  }
  if (q.qtype == kTypeDnskey && !keys_.get().empty() && owned_by(keys_.get().front(), q.name())) {
    out = or_servfail(q, build_dnskey_response(q, keys_.get().front(), kDnssecTtl));
    metrics::answered(metrics::Source::Configuration);
    return Step::Answered;
  }
  if (q.qtype == kTypeA || q.qtype == kTypeAaaa) {
    const bool hit = CACHE.visit(q.name(), q.qtype, [&](std::span<const Record> set) {
      out =
          or_servfail(q, build_dns_response(q, set, config.authoritative, q.qtype, std::move(out)));
    });
    // A query that waits is looked at again; its miss was counted the first time.
    if (!plan.again) metrics::count(hit ? metrics::Event::CacheHit : metrics::Event::CacheMiss);
    if (hit) metrics::answered(metrics::Source::Cache);
    if (hit) return Step::Answered;
  }

  if (seen == nullptr) {
    if (!batch_snapshot_) {
      auto snap = reader_.current(std::chrono::milliseconds(0));
      if (!snap) {
        if (is_busy(snap.error())) return Step::NeedStore;
        // Nothing read is nothing known: the client must not cache a denial (RFC 2308 7.1).
        out = servfail_or_empty(q);
        return Step::Answered;
      }
      batch_snapshot_ = std::move(*snap);
    }
    seen = batch_snapshot_.get();
  }
  plan = resolve(q, client, *seen, out);
  return plan.kind == Plan::Kind::Answered ? Step::Answered : Step::NeedForward;
}

Result<std::shared_ptr<const ZoneSnapshot>> Resolver::snapshot() {
  if (!batch_snapshot_) {
    auto snap = reader_.current(std::chrono::milliseconds(0));
    if (!snap) return snap;
    batch_snapshot_ = std::move(*snap);
  }
  return batch_snapshot_;
}

bool Resolver::try_answer(const Query& q, Transport client, Message& out) {
  Plan plan;
  return attempt(q, client, out, plan) == Step::Answered;
}

asio::awaitable<std::optional<Message>> Resolver::answer(Message wire, Transport client,
                                                         std::shared_ptr<const ZoneSnapshot> seen) {
  const auto q = parse_query(wire, ctx_->config.udp_payload_size);
  if (!q || !q->has_question()) co_return std::nullopt;
  Message out;
  Plan plan;
  plan.again = true;
  // The snapshot of the batch the query came in (or a newer one) holds every commit made
  // before it was received.
  Step step = attempt(*q, client, out, plan, seen.get());
  if (step == Step::Answered) co_return out;
  if (step == Step::NeedStore) {
    auto ex = co_await asio::this_coro::executor;
    auto snap = co_await ctx_->store_waits->async_snapshot(
        ex, std::chrono::steady_clock::now() + kStoreWait, asio::use_awaitable);
    if (!snap) co_return build_servfail_response(*q);
    plan = resolve(*q, client, **snap, out);
    if (plan.kind == Plan::Kind::Answered) co_return out;
  }

  ForwardLimiter& limiter = *ctx_->forwards;
  if (!limiter.acquire()) co_return build_servfail_response(*q);
  struct Release {
    ForwardLimiter& l;
    ~Release() { l.release(); }
  } release{limiter};

  if (plan.kind == Plan::Kind::Forward) {
    auto reply = co_await forward_query(wire, ctx_->config, client);
    if (reply) metrics::answered(metrics::Source::Forwarded);
    if (reply) co_return std::move(*reply);
    co_return build_servfail_response(*q);
  }
  // The chain left the zones held here: its last target comes from the forwarders.
  auto reply = co_await forward_query(plan.target_query, ctx_->config, client);
  if (reply) metrics::answered(metrics::Source::Forwarded);
  if (reply) {
    for (Rr& rr : answer_records(*reply)) plan.chain.push_back(std::move(rr));
  }
  co_return answer_with(*q, plan.chain, {});
}

asio::awaitable<Result<Message>> generate_dns_response(Bytes query, Resolver& resolver,
                                                       Transport client) {
  auto reply = co_await resolver.answer(Message(query.begin(), query.end()), client);
  if (!reply) co_return fail(DnsError::protocol("Invalid question format"));
  co_return std::move(*reply);
}

}  // namespace orvik
