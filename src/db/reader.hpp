// Reading the zone store: per-thread readers that hand out a snapshot holding every commit made
// before the call. A commit is applied by re-reading only the owners that the change journal
// names; a whole read is the fallback when the journal cannot vouch for the difference.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/live_view.hpp"
#include "db/snapshot.hpp"
#include "errors/errors.hpp"

namespace orvik {

class ZoneStore;

// One per thread: its own connection with its statements prepared once. Not thread-safe.
class StoreReader {
 public:
  explicit StoreReader(std::shared_ptr<ZoneStore> store);
  ~StoreReader();
  StoreReader(StoreReader&&) noexcept;
  StoreReader& operator=(StoreReader&&) noexcept;

  // A snapshot holding every commit made before this call. `wait` bounds how long a lock held by
  // another connection is waited for; zero fails at once with an error for which is_busy() holds.
  // Any failure is an error: a failed read never reads as an empty store.
  [[nodiscard]] Result<std::shared_ptr<const ZoneSnapshot>> current(std::chrono::milliseconds wait);

  // As current(), except where the next snapshot takes long to build (a whole read, or a journal
  // difference of more than a few thousand entries, as after a bulk import): that build runs on
  // the store's builder thread, off the caller's path, and meanwhile this gives nullptr at once.
  // The caller then reads through live(), whose first lookup sees every commit made before it.
  // A short build (a patch of a few owners) is made or waited for as current() does.
  [[nodiscard]] Result<std::shared_ptr<const ZoneSnapshot>> current_or_live(
      std::chrono::milliseconds wait);
  // The store read through its indexes on this reader's connection. Attached by the last
  // current_or_live() that gave nullptr; the caller ends its read transaction (end()).
  [[nodiscard]] LiveView& live() noexcept;

  // For the first read at start-up. A large table without its change journal is read and served
  // first, and finish_journal() makes the journal afterwards: its index takes about as long as
  // the read, and the store serves meanwhile. Other readers make a missing journal before reading.
  void defer_journal() noexcept;
  // Makes the journal that the last read left, if any. The snapshot that read made counts as
  // journaled when no commit came in between; otherwise the next commit reads the table whole.
  [[nodiscard]] Status finish_journal();

  // Whether the snapshot last handed out still holds every commit, as the watch on the path tells
  // alone: one empty inotify read, no SQLite, no reference taken. False when it cannot tell.
  [[nodiscard]] bool quiet() noexcept;
  // That snapshot; none before the first read or after a failure.
  [[nodiscard]] std::shared_ptr<const ZoneSnapshot> last() const noexcept;

  // Lets go of a snapshot that a newer one has replaced, so that a thread with nothing to do
  // keeps no old copy alive. The next call takes the newest.
  void release_stale() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What every reader of one database file shares: the newest snapshot, the thread that makes long
// builds, and the health state that logs a failing store once when it starts failing and once
// when it recovers.
[[nodiscard]] std::shared_ptr<ZoneStore> open_zone_store(std::string db_path);

// What a new snapshot changed against the one it replaces.
struct StoreChange {
  std::uint64_t snapshot_id = 0;  // the new snapshot's id()
  // A whole read, a difference not known, or NS rows added or removed (a zone made or gone, so
  // the authority of names below it): anything may differ.
  bool everything = false;
  // Otherwise the folded owners whose rows may differ.
  std::vector<std::string> owners;
};
// Calls `f` for every new snapshot of the store, on the thread that made it, before any reader
// can take it and while no other snapshot is made: `f` must be short and must not read the
// store. Set once, before any reader runs.
void follow_changes(ZoneStore& store, std::function<void(const StoreChange&)> f);

// The lock of another connection outlasted the wait.
[[nodiscard]] bool is_busy(const DnsError& error);

}  // namespace orvik
