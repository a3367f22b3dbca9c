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
#include <set>
#include <span>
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

// The rows of a zone left out of its transfer, by reason.
struct LeftOut {
  // A type this server does not write, or a value its builder refuses.
  std::size_t skipped = 0;
  // A record no message can hold: the zone cannot be transferred while it has any.
  std::size_t too_long = 0;
};

struct ZoneContent {
  std::string name;  // folded
  Rr soa;
  std::uint32_t serial = 0;
  // Every other record, sorted, without duplicates.
  std::vector<Rr> body;
  std::uint64_t digest = 0;
  LeftOut left_out;
};

// What a record takes in a message, its owner uncompressed.
[[nodiscard]] std::size_t wire_size(const Rr& rr) noexcept;
// The same for every record of `rrs`.
[[nodiscard]] std::size_t wire_size(std::span<const Rr> rrs) noexcept;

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

// Every held zone with a usable SOA row, by folded name, as collect_zone gives each, in one
// walk of the snapshot.
[[nodiscard]] std::map<std::string, ZoneContent, std::less<>> collect_zones(
    const ZoneSnapshot& snap, const std::string* dnskey);

// RFC 1982 3.2: whether serial `a` is greater than `b`.
[[nodiscard]] bool serial_greater(std::uint32_t a, std::uint32_t b) noexcept;

// The records `zone`'s transfer holds for one folded owner in `snap`, sorted, without
// duplicates: all but SOA where the zone's own data lies, the NS set of a delegation, glue
// addresses, and the DNSKEY at the apex. What collect_zone holds for that owner.
// `left_out`, when given, gains the owner's rows left out as collect_zone counts them.
[[nodiscard]] std::vector<Rr> owner_records(const ZoneSnapshot& snap, const ZoneInfo& zone,
                                            std::string_view owner, const std::string* dnskey,
                                            LeftOut* left_out = nullptr);

// How one version of a zone became another (RFC 1995 2).
struct Delta {
  std::uint32_t from_serial = 0;
  std::uint64_t from_digest = 0;
  Rr from_soa;
  Rr to_soa;
  std::vector<Rr> removed;  // sorted
  std::vector<Rr> added;    // sorted
  // What its records take: both SOAs, the removed and the added.
  std::size_t bytes = 0;
};

// The versions of each zone seen, bounded: the newest SOA and digest, the deltas that led to
// it, and for each serial they start from the content seen under it.
//
// Every version seen counts as served under its serial: answers, NOTIFY and transfers all come
// from such versions. A secondary at serial N holds the content seen under N, so a difference
// from N is known only while one content was seen under N and the deltas from it are kept;
// otherwise the answer is the whole zone (RFC 1995 4).
//
// The deltas kept for a zone never take more bytes (records uncompressed) than the zone itself
// (RFC 1995 5): the oldest go first. Safe from any thread.
class History {
 public:
  History() = default;

  struct Change {
    bool first = false;    // the zone had not been seen
    bool changed = false;  // content differs from the version seen last
    bool serial_raised = false;
    std::uint32_t old_serial = 0;
  };
  // A whole version of a zone; `previous`: the version observed last, when it is at hand, so
  // that the difference is known.
  [[nodiscard]] Change observe(const ZoneContent& content, const ZoneContent* previous = nullptr);
  // The version observed last of `zone` (folded) with `removed` and `added` (sorted) and this
  // SOA; nothing when the zone has not been observed whole before.
  // `change`: how many more rows are left out than before, by reason.
  [[nodiscard]] std::optional<Change> apply(std::string_view zone, const Rr& soa,
                                            std::vector<Rr> removed, std::vector<Rr> added,
                                            std::ptrdiff_t skipped_change = 0,
                                            std::ptrdiff_t too_long_change = 0);
  [[nodiscard]] bool has(std::string_view zone) const;
  // The rows left out of the version of `zone` last observed.
  [[nodiscard]] LeftOut left_out(std::string_view zone) const;
  // One difference from the content seen under `serial` to the version of `zone` (folded) last
  // observed, when that version has this SOA (and this digest, when given), one content was
  // seen under `serial`, the deltas from it are kept and the difference takes no more than the
  // whole zone would; nothing otherwise.
  [[nodiscard]] std::optional<Delta> since(std::string_view zone, const Rr& soa,
                                           std::uint32_t serial,
                                           std::optional<std::uint64_t> digest) const;
  // Bytes of the version last observed (SOA and records) and of the deltas kept for `zone`.
  struct Kept {
    std::size_t zone_bytes = 0;
    std::size_t delta_bytes = 0;
    std::size_t deltas = 0;
    std::size_t serials = 0;  // whose content seen is remembered
  };
  [[nodiscard]] Kept kept(std::string_view zone) const;

 private:
  // The content seen under one serial.
  struct Seen {
    std::uint64_t digest = 0;
    bool several = false;    // more than one content was seen under it
    std::size_t starts = 0;  // deltas kept that start from it
  };
  struct Entry {
    Rr soa;
    std::uint32_t serial = 0;
    std::uint64_t digest = 0;
    LeftOut left_out;
    std::size_t bytes = 0;
    std::deque<std::shared_ptr<const Delta>> deltas;
    std::size_t delta_bytes = 0;
    // The serials of the version last observed and of those the deltas start from.
    std::map<std::uint32_t, Seen> seen;
  };
  // `delta`: the records removed and added, when known. `bytes`: the new version's size.
  Change record(Entry& e, const Rr& soa, std::uint64_t digest, std::size_t bytes,
                std::optional<std::pair<std::vector<Rr>, std::vector<Rr>>> delta);
  static void see(Entry& e, std::uint32_t serial, std::uint64_t digest);
  static void trim(Entry& e);
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> zones_;
};

// Follows the store's versions for transfers: for each new snapshot, the zones whose content
// changed, with the history brought up to it. Where the snapshot knows which owners its
// commits replaced, only the zones holding those owners are looked at, and only at those
// owners; otherwise (a whole read, a zone added or gone, another DNSKEY) every zone is
// collected again and compared. For one thread.
class ZoneWatch {
 public:
  struct Event {
    std::string zone;  // as stored
    Rr soa;            // the new one
    History::Change change;
  };
  // The zones that changed since the snapshot seen last, by name; a first call only records.
  [[nodiscard]] std::vector<Event> update(std::shared_ptr<const ZoneSnapshot> snap,
                                          const std::string* dnskey, History& history);
  // Whether `history` is at this snapshot with this DNSKEY.
  [[nodiscard]] bool current(const ZoneSnapshot& snap, const std::string* dnskey) const;
  [[nodiscard]] const std::shared_ptr<const ZoneSnapshot>& last() const noexcept { return last_; }
  // Updates that had to collect every zone.
  [[nodiscard]] std::size_t whole_walks() const noexcept { return whole_walks_; }

 private:
  std::vector<Event> walk_all(const ZoneSnapshot& snap, const std::string* dnskey,
                              History& history);
  std::shared_ptr<const ZoneSnapshot> last_;
  std::string last_key_;
  // Zones observed before whose history is not at `last_` (they had no usable SOA there).
  std::set<std::string, std::less<>> behind_;
  std::size_t whole_walks_ = 0;
};

}  // namespace orvik::xfr
