// What the server counts for /metrics. Each thread counts in a block of its own, with plain
// loads and stores (no lock, no locked instruction); a scrape sums the blocks. The hooks are
// one-line calls at the places where things happen.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rr/rrtype.hpp"

namespace orvik {
class DnsError;
}

namespace orvik::metrics {

enum class Proto : std::uint8_t { Udp, Tcp };
inline constexpr std::size_t kProtos = 2;

// Where an answer came from.
// Refused: a query that would be forwarded, from a client that may not have it.
enum class Source : std::uint8_t { Configuration, Cache, Store, Negative, Forwarded, Refused };
inline constexpr std::size_t kSources = 6;

enum class Event : std::uint8_t {
  CacheHit,
  CacheMiss,
  SnapshotReload,   // a new snapshot of the store was built
  StoreReadFailed,  // a read of the store failed (not a lock waited for)
  ForwardRefused,   // over the bound of queries waiting on upstreams
  AxfrServed,       // a zone transfer answered with the zone
  IxfrServed,       // in any form: differences, the whole zone, or the SOA alone
  AxfrRefused,      // the address, TSIG, or a zone not held here
  IxfrRefused,
  NotifySent,    // one NOTIFY message sent, each try counted
  NotifyFailed,  // a NOTIFY given up: never answered, or not sent at all
  // A datagram on an upstream socket that is not the resolver's reply to the query (another
  // source, ID or question): dropped, as RFC 5452 9.1 asks, while the wait goes on.
  UpstreamReplyDropped,
};
inline constexpr std::size_t kEvents = 12;

// Question types with a label of their own: each type of the record-type table, then ANY; the
// rest count as "other", the last label.
inline constexpr std::size_t kTypeLabels = kRrTypeCount + 2;
[[nodiscard]] std::string_view type_label(std::size_t index) noexcept;
// RCODEs 0-5 have labels of their own; the rest count as "other".
inline constexpr std::array<std::string_view, 7> kRcodeNames = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "other"};

// Upper bounds of the answer-latency buckets, in seconds.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0, 5.0};

struct Shard {
  std::array<std::atomic<std::uint64_t>, kProtos * kTypeLabels * kRcodeNames.size()> queries{};
  std::array<std::atomic<std::uint64_t>, kSources> sources{};
  std::array<std::atomic<std::uint64_t>, kEvents> events{};
  // The last bucket counts what is above every bound.
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> latency{};
  std::atomic<std::uint64_t> latency_ns{0};
};

// The calling thread's block, made on its first count and kept after it exits.
Shard& make_shard();
inline thread_local Shard* t_shard = nullptr;
inline Shard& shard() {
  Shard* s = t_shard;
  return s != nullptr ? *s : make_shard();
}

// Only the owning thread writes its counters: a plain add, read whole by a scrape.
inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The source of the answer this thread made last, for the per-query Debug line: none when it
// made none since clear_source(). An answer made on another thread (a store wait) is carried
// over with set_source().
inline thread_local std::optional<Source> t_last_source;
inline void clear_source() noexcept {
  t_last_source.reset();
}
inline void set_source(std::optional<Source> s) noexcept {
  t_last_source = s;
}
[[nodiscard]] inline std::optional<Source> last_source() noexcept {
  return t_last_source;
}
[[nodiscard]] constexpr std::string_view source_name(Source s) noexcept {
  switch (s) {
    case Source::Configuration:
      return "configuration";
    case Source::Cache:
      return "cache";
    case Source::Store:
      return "store";
    case Source::Negative:
      return "negative";
    case Source::Forwarded:
      return "forwarded";
    case Source::Refused:
      return "refused";
  }
  return "none";
}

inline void answered(Source s) {
  bump(shard().sources[static_cast<std::size_t>(s)]);
  t_last_source = s;
}
inline void count(Event e) {
  bump(shard().events[static_cast<std::size_t>(e)]);
}

// The label index of a question type: a look-up in a small table, on the path of every reply.
[[nodiscard]] std::size_t type_index(std::uint16_t qtype) noexcept;

// One reply sent: its question type and the RCODE in its header.
inline void query(Proto p, std::uint16_t qtype, std::span<const std::uint8_t> reply) {
  const std::size_t rcode = reply.size() > 3 ? std::min<std::size_t>(reply[3] & 0x0F, 6) : 6;
  const std::size_t at =
      (static_cast<std::size_t>(p) * kTypeLabels + type_index(qtype)) * kRcodeNames.size() + rcode;
  bump(shard().queries[at]);
}

// `n` replies that took `took` each, from the query's arrival to the reply's send.
inline void latency(std::chrono::steady_clock::duration took, std::uint64_t n = 1) {
  if (n == 0) return;
  Shard& s = shard();
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t b = 0;
  while (b < kLatencyBounds.size() && seconds > kLatencyBounds[b]) ++b;
  bump(s.latency[b], n);
  bump(s.latency_ns, n * static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
}

// An upstream attempt that failed, by cause: timeout, malformed, refused or other. Rare, so it
// takes a lock.
void upstream_failed(std::string_view resolver, const DnsError& cause);
// A configured resolver, so that its failures show as 0 before the first one.
void upstream_known(std::string_view resolver);

// The store's read state, as the "Zone store read failed" line tells it.
void store_readable(bool readable);
[[nodiscard]] bool store_readable();

// Every block summed.
struct Totals {
  std::array<std::uint64_t, kProtos * kTypeLabels * kRcodeNames.size()> queries{};
  std::array<std::uint64_t, kSources> sources{};
  std::array<std::uint64_t, kEvents> events{};
  std::array<std::uint64_t, kLatencyBounds.size() + 1> latency{};
  std::uint64_t latency_ns = 0;
  struct Upstream {
    std::string resolver;
    std::array<std::uint64_t, 4> causes{};  // timeout, malformed, refused, other
  };
  std::vector<Upstream> upstreams;
};
[[nodiscard]] Totals totals();

}  // namespace orvik::metrics
