// A held zone's records at one store snapshot, in wire form, as a transfer sends them, and the
// differences between two versions of it (RFC 1995).
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/zone_store.hpp"
#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik::xfr {

inline constexpr std::uint16_t kTypeIxfr = 251;
inline constexpr std::uint16_t kTypeAxfr = 252;

// One resource record; names uncompressed.
struct Rr {
  Message owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  Message rdata;
  friend auto operator<=>(const Rr&, const Rr&) = default;
  friend bool operator==(const Rr&, const Rr&) = default;
};

struct ZoneContent {
  std::string name;  // folded
  Rr soa;
  std::uint32_t serial = 0;
  // Every other record, sorted, without duplicates.
  std::vector<Rr> body;
  std::uint64_t digest = 0;
  // Rows left out: a type this server does not write, or a value its builder refuses.
  std::size_t skipped = 0;
};

// The zone's SOA record from its stored row; a Protocol error when it has none that can be used.
[[nodiscard]] Result<Rr> zone_soa(const ZoneInfo& zone);
// SERIAL of SOA RDATA (RFC 1035 3.3.13).
[[nodiscard]] std::uint32_t soa_serial(Bytes rdata);

// RFC 5936 3.2: every RRset at or below the apex but the data of zones held below it, for which
// their NS RRset (the delegation) and the addresses of their name servers at or below the
// delegation (glue). `dnskey`: the configured DNSKEY text, taken when its owner is the zone's
// name. A Protocol error when the zone has no usable SOA row.
[[nodiscard]] Result<ZoneContent> collect_zone(const ZoneSnapshot& snap, const ZoneInfo& zone,
                                               const std::string* dnskey);

// RFC 1982 3.2: whether serial `a` is greater than `b`.
[[nodiscard]] bool serial_greater(std::uint32_t a, std::uint32_t b) noexcept;

// How one version of a zone became the next (RFC 1995 2).
struct Delta {
  std::uint32_t from_serial = 0;
  Rr from_soa;
  Rr to_soa;
  std::vector<Rr> removed;
  std::vector<Rr> added;
};

// The versions of each zone seen, bounded: the newest content and the deltas that led to it.
// Safe from any thread.
class History {
 public:
  explicit History(std::size_t max_deltas = 16) : max_deltas_(max_deltas) {}

  struct Change {
    bool first = false;    // the zone had not been seen
    bool changed = false;  // content differs from the version seen last
    bool serial_raised = false;
    std::uint32_t old_serial = 0;
  };
  [[nodiscard]] Change observe(std::shared_ptr<const ZoneContent> content);
  // The deltas that lead from `serial` to the version of `zone` (folded) last observed, in
  // order, when that version has this SOA (and this digest, when given); nothing when they are
  // not known.
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<const Delta>>> since(
      std::string_view zone, const Rr& soa, std::uint32_t serial,
      std::optional<std::uint64_t> digest) const;

 private:
  struct Entry {
    std::shared_ptr<const ZoneContent> current;
    std::deque<std::shared_ptr<const Delta>> deltas;
  };
  std::size_t max_deltas_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> zones_;
};

}  // namespace orvik::xfr
