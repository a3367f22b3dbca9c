/*
 * Builds DNS replies from stored records, checking first that the query has a question. The
 * row-based builders hand rows to a ResponseWriter and finish it into a message, while the SOA
 * builder parses its value into rdata and frames it as one answer. Failures come back as error
 * results, without a partial message.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "rr/rdata.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

Result<Message> build_dns_response(const Query& q, std::span<const Record> records,
                                   bool authoritative, std::uint16_t type, Message buffer,
                                   std::size_t limit) {
  if (!q.has_question()) return fail(framing::bad_question());
  framing::ResponseWriter w(q, authoritative, kRcodeNoError, std::move(buffer), limit);
  for (const Record& r : records) {
    // The set ends where rows of another type begin.
    if (r.type != type) break;
    // Tested after the type, so a fault in the rows past the set does no harm here. One reached
    // inside the set fails the whole reply, even with earlier answers written.
    if (!r.fault.empty()) return fail(DnsError::config(r.fault));
    if (!w.answer_here(type, static_cast<std::uint32_t>(r.ttl), r.rdata)) {
      // Past the limit: the rest of the set is not even looked at.
      if (w.truncated()) break;
      return fail(framing::record_too_long());
    }
  }
  return std::move(w).finish();
}

Result<Message> build_generic_record_response(const Query& q, std::span<const Record> records,
                                              std::uint16_t type_code, Message buffer) {
  return build_dns_response(q, records, true, type_code, std::move(buffer));
}

Result<Message> build_soa_response(const Query& q, std::string_view value, std::uint32_t ttl) {
  if (!q.has_question()) return fail(framing::bad_question());
  auto rdata = rdata::soa(value);
  if (!rdata) return fail(std::move(rdata.error()));
  return framing::single_answer(q, true, kTypeSoa, ttl, *rdata);
}

Result<Message> build_ns_response(const Query& q, std::span<const Record> records) {
  if (!q.has_question()) return fail(framing::bad_question());
  framing::ResponseWriter w(q, true, kRcodeNoError);
  for (const Record& r : records) {
    // Skips instead of stopping, so NS rows need not stand together: rows NS, A, NS give two
    // answers here, where build_dns_response would stop after the first.
    if (r.type != kTypeNs) continue;
    if (!r.fault.empty()) return fail(DnsError::config(r.fault));
    if (!w.answer_here(kTypeNs, static_cast<std::uint32_t>(r.ttl), r.rdata)) {
      return fail(framing::record_too_long());
    }
  }
  return std::move(w).finish();
}

}  // namespace orvik
