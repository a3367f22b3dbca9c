// The zone store read through its indexes, query by query: what queries are answered from while
// a long build of the next snapshot runs (a bulk import), so that they need not wait for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/snapshot.hpp"
#include "errors/errors.hpp"

namespace orvik {

namespace db {
class Connection;
}

// Answers as a snapshot of the store's state now would. Every lookup reads inside one read
// transaction, begun by the first lookup after end(), so it sees every commit made before that
// lookup; end() lets go of it. What is read is kept while no other connection commits (the
// connection's data_version), so a name asked again costs no read. Not thread-safe; one per
// connection.
class LiveView {
 public:
  LiveView();
  ~LiveView();
  LiveView(LiveView&&) noexcept;
  LiveView& operator=(LiveView&&) noexcept;

  // The connection to read on, or none; the statements of the previous one are dropped (before
  // that connection closes). `hint`: a recent snapshot, used only to make has_zones() cheap.
  void attach(db::Connection* conn, std::shared_ptr<const ZoneSnapshot> hint = nullptr) noexcept;

  // As ZoneSnapshot's lookups of the same names. After a failure they answer nothing, and the
  // failure stays until end(): a caller that sees one must not take an empty answer as "none".
  [[nodiscard]] const std::vector<Record>* records(std::string_view folded_name);
  // Own rows through the index; an owner below the name only by a scan of the table (rare: a
  // name without rows inside a held zone).
  [[nodiscard]] bool exists(std::string_view folded_name);
  // The NS and SOA rows of the name and of each name above it, through the index.
  [[nodiscard]] const ZoneInfo* closest_zone(std::string_view folded_name);
  [[nodiscard]] bool has_zones();

  // Ends the read transaction (SQLite's shared lock goes with it) and forgets any failure.
  void end() noexcept;
  [[nodiscard]] const std::optional<DnsError>& failure() const noexcept;
  // The id of the snapshot given to attach() (0 without one). Every read since holds every commit
  // that snapshot holds; a snapshot published after the attach has a greater id.
  [[nodiscard]] std::uint64_t generation() const noexcept;

  // Whether exists() may scan the table (on by default). Off, a scan it would need is a failure
  // for which is_busy() holds, as a lock's is: a thread that answers many queries leaves that
  // scan to one that waits, rather than hold them all up.
  void allow_scans(bool allowed) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik
