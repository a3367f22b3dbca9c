// Deciding how one query is answered: DS/DNSKEY from the configuration, addresses from the cache,
// the rest from a snapshot of the zone store, and what none of them holds from the forwarders.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>

#include "config/config.hpp"
#include "config/key_file.hpp"
#include "db/zone_store.hpp"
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
};

// Builds the shared context once at start-up.
[[nodiscard]] std::shared_ptr<ServerContext> make_server_context(ServerConfig config);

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
  // resolver's own.
  [[nodiscard]] asio::awaitable<std::optional<Message>> answer(
      Message wire, Transport client, std::shared_ptr<const ZoneSnapshot> seen = nullptr);
  // The next store read checks the file again; queries received before this call may share one
  // check.
  void new_batch() noexcept { batch_snapshot_.reset(); }
  // The loop has nothing to do: keep no snapshot that a newer one replaced.
  void idle() noexcept {
    batch_snapshot_.reset();
    reader_.release_stale();
  }
  // The snapshot of the current batch, once a query of it has read the store.
  [[nodiscard]] const std::shared_ptr<const ZoneSnapshot>& batch_snapshot() const noexcept {
    return batch_snapshot_;
  }
  // The batch's snapshot, read now when no query of it has; an error when the store cannot be
  // read without waiting.
  [[nodiscard]] Result<std::shared_ptr<const ZoneSnapshot>> snapshot();

  [[nodiscard]] const ServerContext& context() const noexcept { return *ctx_; }

 private:
  struct Plan;
  enum class Step { Answered, NeedStore, NeedForward };
  [[nodiscard]] Step attempt(const Query& q, Transport client, Message& out, Plan& plan,
                             const ZoneSnapshot* seen = nullptr);
  [[nodiscard]] Plan resolve(const Query& q, Transport client, const ZoneSnapshot& snap,
                             Message& out);
  std::shared_ptr<ServerContext> ctx_;
  StoreReader reader_;
  DnssecKeys::Reader keys_;
  std::shared_ptr<const ZoneSnapshot> batch_snapshot_;
};

// For tests and the fuzz target: one whole query through the pipeline with no wait on the store.
[[nodiscard]] asio::awaitable<Result<Message>> generate_dns_response(Bytes query,
                                                                     Resolver& resolver,
                                                                     Transport client);

}  // namespace orvik
