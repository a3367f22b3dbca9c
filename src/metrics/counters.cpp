#include "metrics/counters.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "errors/errors.hpp"

namespace orvik::metrics {

namespace {

struct Registry {
  std::mutex mutex;
  std::deque<Shard> shards;  // a deque never moves what it holds
  std::vector<Totals::Upstream> upstreams;
};

// Never destroyed: threads may count while the process exits.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

// True from the start, so the store counts as readable until a caller reports otherwise.
std::atomic<bool> g_store_readable{true};

// Returns an index into Totals::Upstream::causes. A protocol error is tested first; an Io error
// with another code falls through to 3.
std::size_t cause_of(const DnsError& e) {
  if (e.kind() == DnsError::Kind::Protocol) return 1;
  if (const IoFailure* io = e.io_failure()) {
    if (io->code == std::errc::timed_out) return 0;
    if (io->code == std::errc::connection_refused) return 2;
  }
  return 3;
}

}  // namespace

Shard& make_shard() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  t_shard = &r.shards.emplace_back();
  return *t_shard;
}

// Labels in the type table's order, then ANY, then "other".
std::size_t type_index(std::uint16_t qtype) noexcept {
  if (const RrType* t = rr_type(qtype)) return static_cast<std::size_t>(t - rr_types().data());
  return qtype == kTypeAny ? kRrTypeCount : kRrTypeCount + 1;
}

std::string_view type_label(std::size_t index) noexcept {
  if (index < kRrTypeCount) return rr_types()[index].mnemonic;
  return index == kRrTypeCount ? "ANY" : "other";
}

namespace {

std::vector<Totals::Upstream>::iterator upstream_entry(Registry& r, std::string_view resolver) {
  auto it = std::find_if(r.upstreams.begin(), r.upstreams.end(),
                         [&](const Totals::Upstream& u) { return u.resolver == resolver; });
  if (it != r.upstreams.end()) return it;
  r.upstreams.push_back({std::string(resolver), {}});
  return std::prev(r.upstreams.end());
}

}  // namespace

void upstream_known(std::string_view resolver) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  (void)upstream_entry(r, resolver);
}

void upstream_failed(std::string_view resolver, const DnsError& cause) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  ++upstream_entry(r, resolver)->causes[cause_of(cause)];
}

void store_readable(bool readable) {
  g_store_readable.store(readable, std::memory_order_relaxed);
}

bool store_readable() {
  return g_store_readable.load(std::memory_order_relaxed);
}

Totals totals() {
  Totals t;
  Registry& r = registry();
  // Keeps shards from being added during the walk. Owners go on counting meanwhile, so the sums
  // are not one exact instant.
  const std::lock_guard lock(r.mutex);
  const auto add = [](auto& sum, const auto& counts) {
    for (std::size_t i = 0; i < sum.size(); ++i)
      sum[i] += counts[i].load(std::memory_order_relaxed);
  };
  for (const Shard& s : r.shards) {
    add(t.queries, s.queries);
    add(t.sources, s.sources);
    add(t.events, s.events);
    add(t.latency, s.latency);
    t.latency_ns += s.latency_ns.load(std::memory_order_relaxed);
  }
  t.upstreams = r.upstreams;
  return t;
}

}  // namespace orvik::metrics
