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
#include "log/log.hpp"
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

using Rr = WireRecord;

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
// in case or in a final dot were merged; only then are they copied, into `spare`.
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

Message question_owner() {
  return Message(framing::kQuestionName.begin(), framing::kQuestionName.end());
}

Message servfail_or_empty(const Query& q) {
  return build_servfail_response(q).value_or(Message{});
}

// The reply a builder made, or SERVFAIL when it could not make one.
template <typename Built>
Message or_servfail(const Query& q, Built built) {
  return built ? std::move(*built) : servfail_or_empty(q);
}

// The most this reply may hold: a datagram's limit, or a TCP frame.
std::size_t reply_limit(const Query& q, Transport client) {
  return client == Transport::Udp ? udp_reply_limit(q) : kMaxReply;
}

// An answer cut to its limit over TCP cannot be had at all: SERVFAIL, and a Warn line at most
// once a second (a client may ask for such a name again and again).
Message within_frame(const Query& q, Transport client, Message reply) {
  if (client != Transport::Tcp || !framing::is_truncated(reply)) return reply;
  static std::atomic<std::int64_t> last_log{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_log.load(std::memory_order_relaxed);
  if (now != last && last_log.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const RrType* t = rr_type(q.qtype);
    log::warn(log::kDns, "Answer too long for a TCP frame: {} {}", log::Name{q.name()},
              t != nullptr ? std::string(t->mnemonic) : std::to_string(q.qtype));
  }
  return servfail_or_empty(q);
}

Decision answered(Message reply) {
  Decision d;
  d.reply = std::move(reply);
  return d;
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

// The answer and authority records of an upstream reply (class IN), with every name that
// compression may have shortened written out in full, so they can follow records of another
// message. Nothing when the reply cannot be read so far.
struct UpstreamRecords {
  std::vector<Rr> answers;
  std::vector<Rr> authority;
};
UpstreamRecords answer_records(Bytes reply) {
  UpstreamRecords out;
  WireReader r(reply, 4);
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  const std::uint16_t ns = r.u16();
  r.skip(2);
  for (std::uint16_t i = 0; i < qd && r.ok(); ++i) {
    WireWriter ignored;
    if (!expand_name(reply, r, ignored)) return {};
    r.skip(4);
  }
  for (std::uint32_t i = 0; i < std::uint32_t{an} + ns && r.ok(); ++i) {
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
    if (cls == framing::kClassIn) (i < an ? out.answers : out.authority).push_back(std::move(rr));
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

// A wire name as presentation text, no final dot (how names are keyed in the snapshot).
std::string name_text(Bytes wire) {
  std::string out;
  WireReader r(wire);
  while (true) {
    const std::uint8_t len = r.u8();
    if (!r.ok() || len == 0) break;
    const Bytes label = r.bytes(len);
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(label.data()), label.size());
  }
  return out;
}

bool same_name(Bytes a, Bytes b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](std::uint8_t x, std::uint8_t y) {
    return ascii_lower(static_cast<char>(x)) == ascii_lower(static_cast<char>(y));
  });
}

const ZoneInfo* held_zone(StoreView snap, const ServerContext& ctx, std::string_view folded) {
  if (snap.has_zones()) return snap.closest_zone(folded);
  if (find_closest_parent_zone(folded, std::span(&ctx.fallback_zone, 1))) return &ctx.fallback_zone;
  return nullptr;
}

// The client may have its query passed on: listed in DNS_FORWARD_ALLOW, with forwarders to
// pass it to. The front end decided it when it read the query (RA follows from it).
bool forwards_for(const Query& q, const ServerConfig& config) {
  return q.recursion_available && !config.forwarders.empty();
}

// A name that would be forwarded, for a client that may not have it: refused for policy
// (RFC 1035 4.1.1), never SERVFAIL, since nothing failed.
Decision forward_or_refuse(const Query& q, const ServerConfig& config) {
  Decision d;
  if (forwards_for(q, config)) {
    d.kind = Decision::Kind::Forward;
    return d;
  }
  metrics::answered(metrics::Source::Refused);
  d.reply = build_refused_response(q);
  return d;
}

// Follows a chain through the store from `target` (RFC 1034 4.3.2 step 3a). Ends in an answer
// (the target's set), a negative answer from the target's zone (RFC 2308 2.2, RFC 6604 2), or,
// when the chain leaves the held zones and `may_forward`, a ForwardTarget decision.
Decision chase(const Query& q, Transport client, StoreView snap, const ServerContext& ctx,
               Decision d, std::string target, bool may_forward, Message buffer) {
  const ServerConfig& config = ctx.config;
  const std::size_t limit = reply_limit(q, client);
  std::vector<std::string> seen{std::string(q.folded())};
  std::vector<Record> spare;
  auto end = [&](std::uint8_t rcode, const ZoneInfo* zone) {
    metrics::answered(zone == nullptr ? metrics::Source::Store : metrics::Source::Negative);
    d.kind = Decision::Kind::Answered;
    d.reply = within_frame(q, client,
                           build_chain_response(q, d.chain, d.authoritative, rcode, {}, zone,
                                                std::move(buffer), limit));
    d.chain.clear();
    return std::move(d);
  };
  while (true) {
    target = std::string(strip_trailing_dots(target));
    const std::string folded = fold_name(target);
    const ZoneInfo* zone = snap.has_zones() ? snap.closest_zone(folded) : nullptr;
    const ZoneSnapshot::Owner found = snap.owner(folded);
    const std::vector<Record>* at = found.records;
    const bool exists = found.exists;
    // Outside the held zones, or (forwarding mode) a name a held zone does not have.
    if (zone == nullptr || (!exists && !config.authoritative)) {
      if (may_forward && q.rd() && forwards_for(q, config)) {
        d.kind = Decision::Kind::ForwardTarget;
        d.target_query = target_query(target, q.qtype, q.advertised_payload);
        d.target = std::move(target);
        return d;
      }
      return end(kRcodeNoError, nullptr);
    }
    const Message owner = encode_dns_name(target);
    const auto rows = of_type(at, q.qtype, spare);
    if (!rows.empty()) {
      for (const Record& r : rows) {
        if (!r.fault.empty()) return answered(servfail_or_empty(q));
        d.chain.push_back(Rr{owner, q.qtype, static_cast<std::uint32_t>(r.ttl), r.rdata});
      }
      return end(kRcodeNoError, nullptr);
    }
    // A name of a held zone with no data of the type, or none at all: the zone's SOA makes the
    // negative answer cacheable (RFC 2308 5).
    if (!exists) return end(kRcodeNxDomain, zone);
    const Record* next = first_of_type(at, kTypeCname);
    if (next == nullptr) return end(kRcodeNoError, zone);
    if (!next->fault.empty()) return answered(servfail_or_empty(q));
    if (d.chain.size() >= kMaxChain || std::find(seen.begin(), seen.end(), folded) != seen.end()) {
      return end(kRcodeNoError, nullptr);
    }
    seen.push_back(folded);
    d.chain.push_back(Rr{owner, kTypeCname, static_cast<std::uint32_t>(next->ttl), next->rdata});
    target = next->value;
  }
}

// The store's answer is built in the same room as the one that needed none.
Decision need_store(Decision d, Message buffer) {
  d.kind = Decision::Kind::NeedStore;
  d.reply = std::move(buffer);
  return d;
}

}  // namespace

Decision decide_without_store(const Query& q, Transport client, const ServerContext& ctx,
                              std::span<const std::string> dnssec_keys, Message buffer,
                              bool use_cache) {
  // RFC 6891 6.1.3: a version this server does not speak is refused before anything else.
  if (q.edns && q.edns->version > 0) return answered(build_badvers_response(q));
  // RFC 1034 3.7.1: data is held in class IN only; ANY is answered from it without AA.
  if (q.qclass != framing::kClassIn && q.qclass != framing::kClassAny) {
    return answered(build_refused_response(q));
  }
  if (q.qtype == kTypeDnskey && !dnssec_keys.empty() && owned_by(dnssec_keys.front(), q.name())) {
    metrics::answered(metrics::Source::Configuration);
    return answered(or_servfail(q, build_dnskey_response(q, dnssec_keys.front(), kDnssecTtl)));
  }
  if (q.qtype == kTypeA || q.qtype == kTypeAaaa) {
    Decision d;
    const bool hit =
        use_cache &&
        ctx.cache.visit(q.name(), q.qtype, [&](std::span<const Record> set, bool authoritative) {
          d.reply = or_servfail(q, build_dns_response(q, set, authoritative, q.qtype,
                                                      std::move(buffer), reply_limit(q, client)));
        });
    d.cache_hit = hit;
    if (hit) {
      metrics::answered(metrics::Source::Cache);
      d.reply = within_frame(q, client, std::move(d.reply));
      return d;
    }
    return need_store(std::move(d), std::move(buffer));
  }
  return need_store(Decision{}, std::move(buffer));
}

Decision decide_from_store(const Query& q, Transport client, StoreView snap,
                           const ServerContext& ctx, Message buffer) {
  const ServerConfig& config = ctx.config;
  const std::string_view folded = q.folded();
  const ZoneSnapshot::Owner owner = snap.owner(folded);
  const std::vector<Record>* records = owner.records;
  const ZoneInfo* zone = held_zone(snap, ctx, folded);
  // One flags policy (framing::reply_flags): AA for names in a zone held here.
  const bool held = zone != nullptr;
  const std::size_t limit = reply_limit(q, client);
  auto reply = [&](Result<Message> r) {
    return answered(within_frame(q, client, or_servfail(q, std::move(r))));
  };

  // The configured DS speaks for a zone held here; for a name of no held zone this server is no
  // authority (RFC 1035 4.1.1), and the question goes on as any other such name.
  if (q.qtype == kTypeDs && held && !config.ds_records.empty() &&
      owned_by(config.ds_records.front(), q.name())) {
    metrics::answered(metrics::Source::Configuration);
    return reply(build_ds_response(q, config.ds_records.front(), kDnssecTtl));
  }

  // RFC 8482 4.1: over UDP one RRset of the name stands for all of them; TCP gets every one.
  if (q.qtype == kTypeAny && records != nullptr) {
    std::vector<Rr> rrs;
    std::optional<std::uint16_t> first;
    for (const Record& r : *records) {
      if (r.type == 0 || (client == Transport::Udp && first && *first != r.type)) continue;
      if (!r.fault.empty()) return answered(servfail_or_empty(q));
      first = r.type;
      rrs.push_back(Rr{question_owner(), r.type, static_cast<std::uint32_t>(r.ttl), r.rdata});
    }
    if (!rrs.empty()) {
      metrics::answered(metrics::Source::Store);
      return answered(within_frame(q, client,
                                   build_chain_response(q, rrs, held, kRcodeNoError, {}, nullptr,
                                                        std::move(buffer), limit)));
    }
  }

  const std::uint16_t wanted = q.qtype == kTypeAny ? 0 : q.qtype;
  std::vector<Record> spare;
  if (const Record* first = first_of_type(records, wanted); first != nullptr) {
    metrics::answered(metrics::Source::Store);
    if (q.qtype != kTypeA && q.qtype != kTypeAaaa && q.qtype != kTypeSoa && q.qtype != kTypeCname) {
      // Built straight from the first row: the builder stops at the end of the run or at the
      // size limit, so a set of thousands costs what fits, not what is stored. Only a run that
      // fit whole with rows of its type after it (owner spellings merged) is gathered first.
      const auto at = static_cast<std::size_t>(first - records->data());
      const std::span<const Record> from(*records);
      auto built = build_dns_response(q, from.subspan(at), held, q.qtype, std::move(buffer), limit);
      if (!built || framing::is_truncated(*built)) return reply(std::move(built));
      const std::size_t written = static_cast<std::size_t>((*built)[6] << 8 | (*built)[7]);
      const auto rest = from.subspan(at + written);
      if (std::none_of(rest.begin(), rest.end(),
                       [&](const Record& r) { return r.type == q.qtype; })) {
        return reply(std::move(built));
      }
      buffer = std::move(*built);
    }
    auto rows = of_type(records, wanted, spare);
    // A live read that failed is answered SERVFAIL; nothing of it may stay for its TTL.
    if ((q.qtype == kTypeA || q.qtype == kTypeAaaa) && snap.sound()) {
      ctx.cache.set(std::string(q.name()), q.qtype, std::vector<Record>(rows.begin(), rows.end()),
                    held, snap.generation());
    }
    // A zone has one SOA and a name one CNAME (RFC 1034 3.6.2): the first row stands.
    if (q.qtype == kTypeSoa || q.qtype == kTypeCname) rows = rows.first(1);
    return reply(build_dns_response(q, rows, held, q.qtype, std::move(buffer), limit));
  }

  // RFC 1034 4.3.2 step 3a: an alias answers with itself and what its target holds.
  if (const Record* alias = first_of_type(records, kTypeCname);
      alias != nullptr && q.qtype != kTypeCname) {
    if (!alias->fault.empty()) return answered(servfail_or_empty(q));
    Decision d;
    d.authoritative = held;
    d.chain.push_back(
        Rr{question_owner(), kTypeCname, static_cast<std::uint32_t>(alias->ttl), alias->rdata});
    return chase(q, client, snap, ctx, std::move(d), alias->value, true, std::move(buffer));
  }

  // A name that exists inside a held zone is answered here in both modes, never denied or sent
  // away (RFC 8020); above or outside every zone it is no name of ours.
  if (zone != nullptr && owner.exists) {
    metrics::answered(metrics::Source::Negative);
    return answered(or_servfail(q, build_nodata_response(q, zone, true, std::move(buffer))));
  }
  if (config.authoritative && zone != nullptr) {
    metrics::answered(metrics::Source::Negative);
    return answered(or_servfail(q, build_nxdomain_response(q, zone, true, std::move(buffer))));
  }
  return forward_or_refuse(q, config);
}

Decision decide(const Query& q, Transport client, const ZoneSnapshot& snap,
                const ServerContext& ctx) {
  Decision d = decide_without_store(q, client, ctx, ctx.config.dnssec_keys);
  if (d.kind != Decision::Kind::NeedStore) return d;
  return decide_from_store(q, client, snap, ctx);
}

Message finish_chain(const Query& q, Transport client, Decision d, Bytes upstream, StoreView snap,
                     const ServerContext& ctx) {
  const std::size_t limit = reply_limit(q, client);
  auto answer = [&](std::uint8_t rcode, std::span<const Rr> authority) {
    return within_frame(
        q, client,
        build_chain_response(q, d.chain, d.authoritative, rcode, authority, nullptr, {}, limit));
  };
  // A failed attempt ends the chain as it stands.
  if (upstream.size() < kHeaderSize) return answer(kRcodeNoError, {});
  UpstreamRecords got = answer_records(upstream);
  Message current = encode_dns_name(d.target);
  while (d.chain.size() <= kMaxChain) {
    bool found = false;
    for (Rr& rr : got.answers) {
      if (rr.type == q.qtype && same_name(rr.owner, current)) {
        d.chain.push_back(std::move(rr));
        found = true;
      }
    }
    if (found) return answer(kRcodeNoError, {});
    const auto alias = std::find_if(got.answers.begin(), got.answers.end(), [&](const Rr& rr) {
      return rr.type == kTypeCname && same_name(rr.owner, current);
    });
    if (alias == got.answers.end()) break;
    current = alias->rdata;
    d.chain.push_back(std::move(*alias));
    // Names held here are answered from the store, never from what an upstream says of them.
    const std::string next = name_text(current);
    if (snap.has_zones() && snap.closest_zone(fold_name(next)) != nullptr) {
      return chase(q, client, snap, ctx, std::move(d), next, false, {}).reply;
    }
  }
  // RFC 6604 2: NXDOMAIN and NODATA at the end of the chain keep their RCODE and their SOA.
  const std::uint8_t rcode = upstream[3] & 0x0F;
  if (rcode != kRcodeNxDomain && rcode != kRcodeNoError) return answer(kRcodeNoError, {});
  std::vector<Rr> soa;
  for (Rr& rr : got.authority) {
    if (rr.type == kTypeSoa) {
      soa.push_back(std::move(rr));
      break;
    }
  }
  return answer(rcode, soa);
}

std::shared_ptr<ServerContext> make_server_context(ServerConfig config, DnsCache cache) {
  auto ctx = std::make_shared<ServerContext>();
  ctx->cache = std::move(cache);
  ctx->store = open_zone_store(config.db_path);
  ctx->store_waits = std::make_shared<StoreWaitPool>(ctx->store, 2);
  ctx->forwards = std::make_shared<ForwardLimiter>(config.max_forwards);
  ctx->dnssec_keys = std::make_shared<DnssecKeys>(config.dnssec_keys);
  ctx->fallback_zone.name = config.default_domain;
  ctx->fallback_zone.nameservers = config.ns_records;
  ctx->config = std::move(config);
  // The cache follows the store: a new snapshot's changed names leave it before any loop can
  // read that snapshot, and anything may have changed after a whole read or a zone made or gone.
  follow_changes(*ctx->store, [cache = ctx->cache](const StoreChange& change) {
    if (change.everything) {
      cache.clear(change.snapshot_id);
    } else {
      cache.forget(change.owners, change.snapshot_id);
    }
  });
  return ctx;
}

Resolver::Resolver(std::shared_ptr<ServerContext> ctx)
    : ctx_(std::move(ctx)), reader_(ctx_->store), keys_(*ctx_->dnssec_keys) {
  // This reader answers a loop's queries; its scans are made on the store wait threads.
  reader_.live().allow_scans(false);
  // The connection is opened now, while descriptors are to be had; a worker that first needs
  // the store when the process has run out of them must still answer from it.
  (void)reader_.current(std::chrono::milliseconds(0));
}

Decision Resolver::attempt(const Query& q, Transport client, Message buffer,
                           std::shared_ptr<const ZoneSnapshot>* snap, bool again) {
  const ZoneSnapshot* view = snap != nullptr ? snap->get() : nullptr;
  std::optional<DnsError> failure;
  // An address comes from the cache only once the batch has checked the store for commits: the
  // snapshot of a commit has removed the sets it changed before any loop can take it. Not while
  // the batch reads live: its newest commits may be in no snapshot yet.
  bool use_cache = true;
  if (view == nullptr && (q.qtype == kTypeA || q.qtype == kTypeAaaa)) {
    if (!batch_snapshot_ && !batch_live_ && !batch_quiet_) {
      batch_quiet_ = reader_.quiet();
      if (!batch_quiet_) failure = check_store();
    }
    use_cache = batch_quiet_ || batch_snapshot_ != nullptr;
  }
  Decision d = decide_without_store(q, client, *ctx_, keys_.get(), std::move(buffer), use_cache);
  // A query that waits is looked at again; its miss was counted the first time.
  if (d.cache_hit && !again) {
    metrics::count(*d.cache_hit ? metrics::Event::CacheHit : metrics::Event::CacheMiss);
  }
  if (d.kind != Decision::Kind::NeedStore) return d;
  if (view == nullptr) {
    if (!batch_snapshot_ && !batch_live_ && !failure) {
      if (batch_quiet_) batch_snapshot_ = reader_.last();
      if (!batch_snapshot_) failure = check_store();
    }
    if (failure) {
      if (is_busy(*failure)) return d;
      // Nothing read is nothing known: the client must not cache a denial (RFC 2308 7.1).
      return answered(servfail_or_empty(q));
    }
    if (!batch_snapshot_) return decide_live(q, client, std::move(d.reply));
    view = batch_snapshot_.get();
    if (snap != nullptr) *snap = batch_snapshot_;
  }
  return decide_from_store(q, client, *view, *ctx_, std::move(d.reply));
}

std::optional<DnsError> Resolver::check_store() {
  auto current = reader_.current_or_live(std::chrono::milliseconds(0));
  if (!current) return std::move(current.error());
  batch_snapshot_ = std::move(*current);
  batch_live_ = batch_snapshot_ == nullptr;
  return std::nullopt;
}

namespace {

// What `f` made from the live view, in one read transaction of its own, and the failure of any
// read in it: a caller must not take what a failed read left empty as "none".
template <typename F>
auto read_live(LiveView& live, F&& f) {
  auto made = f(StoreView(live));
  std::optional<DnsError> failure = live.failure();
  live.end();
  return std::pair{std::move(made), std::move(failure)};
}

Decision need_store() {
  Decision wait;
  wait.kind = Decision::Kind::NeedStore;
  return wait;
}

// The decision from the live view; NeedStore when a lock stopped it, or a scan of the table that
// the view may not make on this thread (a failure for which is_busy() holds as well).
Decision decide_live_on(LiveView& live, const Query& q, Transport client, const ServerContext& ctx,
                        Message buffer) {
  auto [d, failure] = read_live(live, [&](StoreView view) {
    return decide_from_store(q, client, view, ctx, std::move(buffer));
  });
  if (!failure) return std::move(d);
  if (is_busy(*failure)) return need_store();
  return answered(servfail_or_empty(q));
}

// What a loop could not decide at once, decided on a store wait thread: from the snapshot once
// one holds every commit (a lock waited for up to `left`), from that thread's live view while a
// long build runs, where it may scan the table. The snapshot it used comes back with it.
std::pair<Decision, std::shared_ptr<const ZoneSnapshot>> decide_on_wait_thread(
    StoreReader& reader, std::chrono::milliseconds left, const Query& q, Transport client,
    const ServerContext& ctx) {
  auto now = reader.current_or_live(left);
  if (!now) {
    if (is_busy(now.error())) return {need_store(), nullptr};
    return {answered(servfail_or_empty(q)), nullptr};
  }
  if (*now) return {decide_from_store(q, client, **now, ctx), *now};
  return {decide_live_on(reader.live(), q, client, ctx, {}), nullptr};
}

}  // namespace

// Off the hot path: only while a long build runs.
[[gnu::cold]] Decision Resolver::decide_live(const Query& q, Transport client, Message buffer) {
  return decide_live_on(reader_.live(), q, client, *ctx_, std::move(buffer));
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
  Decision d = attempt(q, client, std::move(out), nullptr);
  if (d.kind != Decision::Kind::Answered) return false;
  out = std::move(d.reply);
  return true;
}

asio::awaitable<std::optional<Message>> Resolver::answer(Message wire, Transport client,
                                                         bool may_forward,
                                                         std::shared_ptr<const ZoneSnapshot> seen) {
  const auto q = parse_query(wire, ctx_->config.udp_payload_size, may_forward);
  if (!q || !q->has_question()) co_return std::nullopt;
  // The snapshot of the batch the query came in (or a newer one) holds every commit made
  // before it was received.
  std::shared_ptr<const ZoneSnapshot> snap = std::move(seen);
  // The handler reads the answer's source from this thread once this returns; between waits,
  // other queries of this loop set it too.
  metrics::clear_source();
  Decision d = attempt(*q, client, {}, &snap, true);
  if (d.kind == Decision::Kind::Answered) co_return std::move(d.reply);
  const auto deadline = std::chrono::steady_clock::now() + kStoreWait;
  // A lock to wait for, or a scan of the table while a long build runs: neither on this loop,
  // whose other queries must not wait for them.
  while (d.kind == Decision::Kind::NeedStore) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<metrics::Source> source;
    auto [decided, used] =
        co_await ctx_->store_waits
            ->async_run<std::pair<Decision, std::shared_ptr<const ZoneSnapshot>>>(
                ex, deadline,
                [&](StoreReader& reader, std::chrono::milliseconds left) {
                  metrics::clear_source();
                  auto made = decide_on_wait_thread(reader, left, *q, client, *ctx_);
                  source = metrics::last_source();
                  return made;
                },
                asio::use_awaitable);
    metrics::set_source(source);
    d = std::move(decided);
    snap = std::move(used);
    if (d.kind == Decision::Kind::NeedStore && std::chrono::steady_clock::now() >= deadline) {
      co_return build_servfail_response(*q);
    }
  }
  if (d.kind == Decision::Kind::Answered) co_return std::move(d.reply);

  ForwardLimiter& limiter = *ctx_->forwards;
  if (!limiter.acquire()) co_return build_servfail_response(*q);
  struct Release {
    ForwardLimiter& l;
    ~Release() { l.release(); }
  } release{limiter};

  if (d.kind == Decision::Kind::Forward) {
    auto reply = co_await forward_query(wire, ctx_->config, client);
    metrics::clear_source();
    if (reply) metrics::answered(metrics::Source::Forwarded);
    if (reply) co_return std::move(*reply);
    co_return build_servfail_response(*q);
  }
  // The chain left the zones held here: its last target comes from the forwarders.
  auto reply = co_await forward_query(d.target_query, ctx_->config, client);
  metrics::clear_source();
  if (reply) metrics::answered(metrics::Source::Forwarded);
  const Bytes upstream = reply ? Bytes(*reply) : Bytes{};
  if (snap) co_return finish_chain(*q, client, std::move(d), upstream, *snap, *ctx_);
  // Read live: the store as it is now, which holds every commit the chain's start saw.
  auto now = reader_.current_or_live(std::chrono::milliseconds(0));
  if (!now) co_return build_servfail_response(*q);
  if (*now) co_return finish_chain(*q, client, std::move(d), upstream, **now, *ctx_);
  // Rare (a chain that left the zones and came back during a long build): a scan is made here.
  LiveView& live = reader_.live();
  live.allow_scans(true);
  auto [out, failure] = read_live(live, [&](StoreView view) {
    return finish_chain(*q, client, std::move(d), upstream, view, *ctx_);
  });
  live.allow_scans(false);
  if (failure) co_return build_servfail_response(*q);
  co_return std::move(out);
}

asio::awaitable<Result<Message>> generate_dns_response(Bytes query, Resolver& resolver,
                                                       Transport client, bool may_forward) {
  auto reply = co_await resolver.answer(Message(query.begin(), query.end()), client, may_forward);
  if (!reply) co_return fail(DnsError::protocol("Invalid question format"));
  co_return std::move(*reply);
}

}  // namespace orvik
