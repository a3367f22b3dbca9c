#include "db/live_view.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/rows.hpp"
#include "db/sqlite.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

using db::Connection;
using db::Statement;
using db::Step;

constexpr std::string_view kDataVersion = "PRAGMA data_version";
// Owners whose folded name ends in ".<name>", with or without a final dot: a scan of the table,
// checked label by label afterwards (an escaped dot ends no label).
constexpr std::string_view kSelectBelow =
    "SELECT domain FROM dns_records WHERE substr(lower(domain), -length(?1)) = ?1 "
    "OR substr(lower(domain), -length(?1) - 1) = ?1 || '.'";
constexpr std::string_view kAnyOwner =
    "SELECT 1 FROM dns_records WHERE typeof(domain) = 'text' LIMIT 1";
constexpr std::string_view kAnyZone =
    "SELECT 1 FROM dns_records WHERE record_type = 'NS' AND typeof(domain) = 'text' LIMIT 1";
// What is kept between transactions is dropped past this many names (about a megabyte).
constexpr std::size_t kMaxKept = 4'096;
// Up to this many zones of the hint are asked by name before has_zones() scans.
constexpr std::size_t kHintZones = 16;

}  // namespace

struct LiveView::Impl {
  // One folded owner name as read.
  struct Owner {
    std::vector<Record> records;
    std::shared_ptr<const ZoneInfo> zone;  // it owns NS rows
    std::optional<bool> below;             // some owner lies below it
  };

  Connection* conn = nullptr;
  std::shared_ptr<const ZoneSnapshot> hint;
  std::optional<Statement> version;
  std::optional<Statement> owner;
  std::optional<Statement> below;
  std::optional<Statement> any_owner;
  std::optional<Statement> any_zone;
  bool in_transaction = false;
  std::optional<DnsError> failure;
  bool scans_allowed = true;
  // Kept while data_version stays what it was when they were read.
  std::optional<std::int64_t> kept_version;
  std::unordered_map<std::string, Owner> kept;
  std::optional<bool> kept_has_zones;

  void drop_statements() noexcept {
    version.reset();
    owner.reset();
    below.reset();
    any_owner.reset();
    any_zone.reset();
  }

  bool failed(DnsError error) {
    if (!failure) failure = std::move(error);
    return false;
  }

  Statement* statement(std::optional<Statement>& slot, std::string_view sql) {
    if (!slot) {
      auto st = conn->prepare(sql);
      if (!st) {
        // No table yet: a store without rows, as the snapshot reads it.
        if (!db::is_missing_table(st.error())) failed(std::move(st.error()));
        return nullptr;
      }
      slot.emplace(std::move(*st));
    }
    return &*slot;
  }

  // The read transaction of the lookups until end(); false after a failure.
  bool begin() {
    if (in_transaction) return !failure;
    in_transaction = true;
    if (conn == nullptr) return failed(DnsError::db(SQLITE_MISUSE, "zone store not open"));
    if (auto begun = conn->exec("BEGIN"); !begun) return failed(std::move(begun.error()));
    Statement* v = statement(version, kDataVersion);
    if (v == nullptr) return failed(conn->last_error());
    // The first read of the transaction: from here on it sees one state of the file.
    if (v->step() != Step::Row) {
      DnsError error = conn->last_error();
      v->reset();
      return failed(std::move(error));
    }
    const std::int64_t now = v->column_integer(0).value_or(0);
    v->reset();
    if (kept_version != now || kept.size() > kMaxKept) {
      kept.clear();
      kept_has_zones.reset();
      kept_version = now;
    }
    return true;
  }

  // One integer-free query that answers whether it yields a row.
  std::optional<bool> any_row(std::optional<Statement>& slot, std::string_view sql) {
    Statement* st = statement(slot, sql);
    if (st == nullptr) {
      if (failure) return std::nullopt;
      return false;
    }
    const Step step = st->step();
    st->reset();
    if (step == Step::Error) {
      failed(conn->last_error());
      return std::nullopt;
    }
    return step == Step::Row;
  }

  const Owner* find(std::string_view folded) {
    if (!begin()) return nullptr;
    if (const auto it = kept.find(std::string(folded)); it != kept.end()) return &it->second;
    Owner read;
    if (Statement* st = statement(owner, db::kSelectOwner); st != nullptr) {
      auto rows = db::collect_owner_rows(*conn, *st, folded);
      if (!rows) {
        failed(std::move(rows.error()));
        return nullptr;
      }
      // Rows are the snapshot's records: the same preparation, in the same (store) order. The
      // findings are the snapshot build's to report, once.
      std::optional<std::string> zone_name;
      for (ZoneSnapshot::Row& row : *rows) {
        if (!zone_name && row.record.record_type == "NS") zone_name = row.domain;
        prepare_stored_row(row.domain, row.record);
        read.records.push_back(std::move(row.record));
      }
      lower_rrset_ttls(read.records);
      if (zone_name) read.zone = make_zone(std::move(*zone_name), read.records);
    } else if (failure) {
      return nullptr;
    }
    return &kept.try_emplace(std::string(folded), std::move(read)).first->second;
  }

  bool exists(std::string_view folded) {
    const Owner* o = find(folded);
    if (o == nullptr) return false;
    if (!o->records.empty()) return true;
    if (o->below) return *o->below;
    std::optional<bool> found;
    if (folded.empty()) {
      found = any_row(any_owner, kAnyOwner);
    } else if (!scans_allowed) {
      return failed(
          DnsError::db(SQLITE_BUSY, "a scan of the zone store is left to another thread"));
    } else if (Statement* st = statement(below, kSelectBelow); st != nullptr) {
      if (auto b = st->bind_text(1, "." + std::string(folded)); !b) {
        failed(std::move(b.error()));
        return false;
      }
      found = false;
      while (true) {
        const Step step = st->step();
        if (step == Step::Done) break;
        if (step == Step::Error) {
          failed(conn->last_error());
          st->reset();
          return false;
        }
        if (auto domain = st->column_text(0); domain && at_or_below(owner_key(*domain), folded)) {
          found = true;
          break;
        }
      }
      st->reset();
    } else if (!failure) {
      found = false;
    }
    if (!found) return false;
    kept[std::string(folded)].below = *found;
    return *found;
  }

  const ZoneInfo* closest_zone(std::string_view folded) {
    // The whole name first, then the text after each dot: the deepest enclosing zone wins.
    std::size_t start = 0;
    while (true) {
      const Owner* o = find(folded.substr(start));
      if (o == nullptr) return nullptr;
      if (o->zone) return o->zone.get();
      const auto dot = find_label_dot(folded, start);
      if (dot == std::string_view::npos) return nullptr;
      start = dot + 1;
    }
  }

  bool has_zones() {
    if (!begin()) return false;
    if (kept_has_zones) return *kept_has_zones;
    // A zone of a recent snapshot that is still one answers through the index; only when none
    // is does the table get scanned for an NS row. With many zones NS rows are dense, and the
    // scan stops at the first.
    bool found = false;
    if (hint && hint->has_zones() && hint->zone_count() <= kHintZones) {
      const auto zones = hint->zones();
      for (std::size_t i = 0; i < zones.size() && !found; ++i) {
        const Owner* o = find(owner_key(zones[i].name));
        if (o == nullptr) return false;
        found = o->zone != nullptr;
      }
    }
    if (!found) {
      const auto any = any_row(any_zone, kAnyZone);
      if (!any) return false;
      found = *any;
    }
    kept_has_zones = found;
    return found;
  }

  void end() noexcept {
    if (in_transaction && conn != nullptr && sqlite3_get_autocommit(conn->get()) == 0) {
      (void)conn->exec("ROLLBACK");
    }
    in_transaction = false;
    failure.reset();
  }
};

LiveView::LiveView() : impl_(std::make_unique<Impl>()) {}
LiveView::~LiveView() {
  if (impl_) impl_->end();
}
LiveView::LiveView(LiveView&&) noexcept = default;
LiveView& LiveView::operator=(LiveView&&) noexcept = default;

void LiveView::attach(db::Connection* conn, std::shared_ptr<const ZoneSnapshot> hint) noexcept {
  Impl& v = *impl_;
  v.hint = std::move(hint);
  if (conn == v.conn) return;
  v.end();
  v.drop_statements();
  v.conn = conn;
  v.kept.clear();
  v.kept_version.reset();
  v.kept_has_zones.reset();
}

const std::vector<Record>* LiveView::records(std::string_view folded_name) {
  const auto* o = impl_->find(folded_name);
  return o == nullptr || o->records.empty() ? nullptr : &o->records;
}

bool LiveView::exists(std::string_view folded_name) {
  return impl_->exists(folded_name);
}

const ZoneInfo* LiveView::closest_zone(std::string_view folded_name) {
  return impl_->closest_zone(folded_name);
}

bool LiveView::has_zones() {
  return impl_->has_zones();
}

void LiveView::end() noexcept {
  impl_->end();
}

const std::optional<DnsError>& LiveView::failure() const noexcept {
  return impl_->failure;
}

std::uint64_t LiveView::generation() const noexcept {
  return impl_->hint ? impl_->hint->id() : 0;
}

void LiveView::allow_scans(bool allowed) noexcept {
  impl_->scans_allowed = allowed;
}

}  // namespace orvik
