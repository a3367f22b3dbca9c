#include "rr/record.hpp"

#include <algorithm>
#include <atomic>

#include "config/defaults.hpp"
#include "log/log.hpp"
#include "rr/rrtype.hpp"

namespace orvik {

namespace {

// The seed's rows before the operator has put an address in: one line for all of them, once per
// process, instead of one per row and read.
std::atomic<bool> g_placeholder_noted{false};

}  // namespace

bool holds_placeholder(std::string_view record_type, std::string_view value) {
  return record_type == "A" && value == kDefaultIpPlaceholder;
}

void note_placeholder() {
  if (g_placeholder_noted.exchange(true, std::memory_order_relaxed)) return;
  log::warn(log::kDb,
            "Seeded A rows still hold the placeholder \"{0}\" and are not served: set "
            "DNS_DEFAULT_IP (it seeds an empty table only), or run, with your address for "
            "192.0.2.1: UPDATE dns_records SET value='192.0.2.1' WHERE value='{0}';",
            kDefaultIpPlaceholder);
}

namespace detail {
void forget_placeholder_note() {
  g_placeholder_noted.store(false, std::memory_order_relaxed);
}
}  // namespace detail

void prepare_record(Record& r) {
  // Bounded while still 64 bits wide: 4294967296 becomes 2147483647, so the cast in write_record
  // loses nothing.
  r.ttl = std::min<std::uint64_t>(r.ttl, kMaxTtl);
  // Reset before the early return, so preparing a record again keeps nothing from its former
  // texts.
  r.type = 0;
  r.rdata.clear();
  r.fault.clear();
  const RrType* t = rr_type(r.record_type);
  if (t == nullptr || t->encode == nullptr) return;
  r.type = t->code;
  auto rdata = t->encode(r.value);
  if (rdata) {
    r.rdata = std::move(*rdata);
  } else {
    r.fault = rdata.error().text();
    // The reason must never read as "no fault".
    if (r.fault.empty()) r.fault = "unreadable value";
  }
}

void prepare_stored_row(std::string_view owner, Record& r) {
  prepare_record(r);
  // Header, the question (its name at most as long as the owner, RFC 1035 4.1.2) and the record
  // with its owner uncompressed: anything longer than RFC 1035 4.2.2's 65,535 bytes cannot be
  // sent. The owner's wire form is at most its text and two bytes.
  if (r.fault.empty()) {
    const std::size_t name = std::min<std::size_t>(owner.size() + 2, 255);
    if (12 + (name + 4) + (name + 10) + r.rdata.size() > 0xFFFF) {
      r.fault = std::string(kFaultTooLong);
      r.rdata.clear();
    }
  }
}

Record stored_record(std::string value, std::uint64_t ttl, std::string type) {
  Record r{std::move(value), ttl, std::move(type)};
  prepare_record(r);
  return r;
}

bool write_rr(WireWriter& w, Bytes owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  if (rdata.size() > 0xFFFF) return false;
  w.put_bytes(owner);
  w.put_u16(type);
  w.put_u16(1);  // IN
  w.put_u32(ttl);
  w.put_u16(static_cast<std::uint16_t>(rdata.size()));
  w.put_bytes(rdata);
  return true;
}

bool write_record(WireWriter& w, Bytes owner, const Record& r) {
  return write_rr(w, owner, r.type, static_cast<std::uint32_t>(r.ttl), r.rdata);
}

}  // namespace orvik
