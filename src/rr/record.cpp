#include "rr/record.hpp"

#include <algorithm>

#include "rr/rrtype.hpp"

namespace orvik {

void prepare_record(Record& r) {
  r.ttl = std::min<std::uint64_t>(r.ttl, kMaxTtl);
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
