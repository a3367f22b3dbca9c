// What a query's answer reads the store through: a snapshot, or, while a long build of the next
// one runs, the live view. One branch per lookup; the snapshot is the likely side.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/live_view.hpp"
#include "db/snapshot.hpp"

namespace orvik {

// Refers to what it was made from; that outlives the view.
class StoreView {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a snapshot is a view wherever one is asked for.
  StoreView(const ZoneSnapshot& snapshot) noexcept : snapshot_(&snapshot) {}
  explicit StoreView(LiveView& live) noexcept : live_(&live) {}

  // The name's rows and whether it exists, from one look-up where the snapshot is read.
  [[nodiscard]] ZoneSnapshot::Owner owner(std::string_view folded_name) const {
    if (snapshot_ != nullptr) [[likely]]
      return snapshot_->owner(folded_name);
    const std::vector<Record>* records = live_->records(folded_name);
    return {records, records != nullptr || live_->exists(folded_name)};
  }
  [[nodiscard]] const ZoneInfo* closest_zone(std::string_view folded_name) const {
    if (snapshot_ != nullptr) [[likely]]
      return snapshot_->closest_zone(folded_name);
    return live_->closest_zone(folded_name);
  }
  [[nodiscard]] bool has_zones() const {
    if (snapshot_ != nullptr) [[likely]]
      return snapshot_->has_zones();
    return live_->has_zones();
  }
  // Nothing read so far failed: what was read may outlive the query (be cached).
  [[nodiscard]] bool sound() const noexcept {
    return snapshot_ != nullptr || !live_->failure().has_value();
  }
  // Where what is read stands among the snapshots (their ids): the cache takes a set read here
  // only while nothing newer has removed the name's sets.
  [[nodiscard]] std::uint64_t generation() const noexcept {
    return snapshot_ != nullptr ? snapshot_->id() : live_->generation();
  }

 private:
  const ZoneSnapshot* snapshot_ = nullptr;
  LiveView* live_ = nullptr;
};

}  // namespace orvik
