// Deciding how one query is answered: DS/DNSKEY from the configuration, addresses from the cache,
// the rest from a snapshot of the zone store, and what none of them holds from the forwarders.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "config/key_file.hpp"
#include "db/zone_store.hpp"
#include "dns/builders.hpp"
#include "dns/forward.hpp"
#include "errors/errors.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik {

class StoreWaitPool;

// Everything the workers share, read-only once serving starts (the limiter counts atomically).
struct ServerContext {
  ServerConfig config;
  std::shared_ptr<ZoneStore> store;
  std::shared_ptr<StoreWaitPool> store_waits;
  std::shared_ptr<ForwardLimiter> forwards;
  // The DNSKEY texts served: the configuration's at start, replaced when the key file is reread.
  std::shared_ptr<DnssecKeys> dnssec_keys;
  // Stands in for the held zones when the store holds none.
  ZoneInfo fallback_zone;
  // The address cache (the process-wide one unless a test gives its own). The one given to
  // make_server_context() is the one the store's commits reach.
  DnsCache cache = CACHE;
};

// What the pipeline decided for one query, from its inputs alone.
struct Decision {
  enum class Kind {
    Answered,       // `reply` is the answer
    NeedStore,      // the answer needs a store snapshot
    Forward,        // the query goes to the forwarders and their reply is relayed
    ForwardTarget,  // a CNAME chain left the held zones: its last target is asked upstream
  };
  Kind kind = Kind::Answered;
  Message reply;
  // ForwardTarget: the chain so far, its last target and the query for it.
  std::vector<WireRecord> chain;
  std::string target;
  Message target_query;
  // The question name lies in a zone held here (AA).
  bool authoritative = false;
  // Whether the address cache held the set, when it was asked.
  std::optional<bool> cache_hit;
};

// What needs no store: version and class checks, DNSKEY from the configuration (the texts as
// last read from the key file), address sets from the cache when `use_cache` (the store was
// checked for commits since the query came). NeedStore for the rest. `buffer` is
// reused for its capacity.
[[nodiscard]] Decision decide_without_store(const Query& q, Transport client,
                                            const ServerContext& ctx,
                                            std::span<const std::string> dnssec_keys,
                                            Message buffer = {}, bool use_cache = true);
// The rest, from one view of the store (a snapshot, or the live view while a long build runs);
// writes address sets it reads into the cache. The configured DS is answered here, for a zone
// held here only. What the store does not answer is forwarded when the client may have it
// (Query::recursion_available), and REFUSED otherwise.
[[nodiscard]] Decision decide_from_store(const Query& q, Transport client, StoreView snap,
                                         const ServerContext& ctx, Message buffer = {});
// Both in order: the whole decision for one query.
[[nodiscard]] Decision decide(const Query& q, Transport client, const ZoneSnapshot& snap,
                              const ServerContext& ctx);
// The answer to a ForwardTarget decision once the forwarders replied (`upstream` empty when
// every attempt failed). Only the chain's own records are taken from the reply: those owned by
// its target and the names the upstream's CNAMEs lead to, of the asked type or CNAME; a CNAME
// back into a held zone goes on from the store.
[[nodiscard]] Message finish_chain(const Query& q, Transport client, Decision decision,
                                   Bytes upstream, StoreView snap, const ServerContext& ctx);

// Builds the shared context once at start-up, with `cache` following the store's commits.
[[nodiscard]] std::shared_ptr<ServerContext> make_server_context(ServerConfig config,
                                                                 DnsCache cache = CACHE);

// One per worker thread; not thread-safe.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<ServerContext> ctx);

  // Answers into `out` what needs no waiting. False: the query waits on a locked store or on
  // upstream resolvers; answer() then resolves it.
  [[nodiscard]] bool try_answer(const Query& q, Transport client, Message& out);
  // The whole resolution, waiting where needed. Always a reply: SERVFAIL when nothing better
  // can be had (RFC 2308 7.1); nothing only when not even that can be built. `seen`: a snapshot
  // checked after the query was received (by the loop that received it), used instead of this
  // resolver's own. `may_forward`: the client may have queries forwarded
  // (ServerConfig::may_forward), as the front end found when it read the query.
  [[nodiscard]] asio::awaitable<std::optional<Message>> answer(
      Message wire, Transport client, bool may_forward,
      std::shared_ptr<const ZoneSnapshot> seen = nullptr);
  // The next store read checks the file again; queries received before this call may share one
  // check.
  void new_batch() noexcept {
    batch_snapshot_.reset();
    batch_live_ = false;
    batch_quiet_ = false;
  }
  // The loop has nothing to do: keep no snapshot that a newer one replaced.
  void idle() noexcept {
    new_batch();
    reader_.release_stale();
  }
  // The snapshot of the current batch, once a query of it has read the store; none while the
  // batch reads live.
  [[nodiscard]] const std::shared_ptr<const ZoneSnapshot>& batch_snapshot() const noexcept {
    return batch_snapshot_;
  }
  // The batch's snapshot, read now when no query of it has; an error when the store cannot be
  // read without waiting.
  [[nodiscard]] Result<std::shared_ptr<const ZoneSnapshot>> snapshot();

  [[nodiscard]] const ServerContext& context() const noexcept { return *ctx_; }

 private:
  // The decision with the snapshot it was made from (none when it needed none, or the store
  // could not be read without waiting). `snap` null: the query is answered within its batch,
  // whose snapshot the resolver holds meanwhile; no reference is taken, since the count is
  // shared by every loop.
  // `again`: the query was looked at once already, when it was received.
  [[nodiscard]] Decision attempt(const Query& q, Transport client, Message buffer,
                                 std::shared_ptr<const ZoneSnapshot>* snap, bool again = false);
  // From the live view, in one read transaction of its own. NeedStore when a lock stopped the
  // read; SERVFAIL for any other failure.
  [[nodiscard]] Decision decide_live(const Query& q, Transport client, Message buffer);
  // The batch's check of the store for commits, which takes its snapshot (none: it reads live).
  [[nodiscard]] std::optional<DnsError> check_store();
  std::shared_ptr<ServerContext> ctx_;
  StoreReader reader_;
  DnssecKeys::Reader keys_;
  std::shared_ptr<const ZoneSnapshot> batch_snapshot_;
  bool batch_live_ = false;  // the batch reads through the live view
  // The reader's last snapshot holds every commit made before the batch came (its watch said so);
  // not taken yet.
  bool batch_quiet_ = false;
};

// For tests and the fuzz target: one whole query through the pipeline with no wait on the store.
[[nodiscard]] asio::awaitable<Result<Message>> generate_dns_response(Bytes query,
                                                                     Resolver& resolver,
                                                                     Transport client,
                                                                     bool may_forward);

}  // namespace orvik
