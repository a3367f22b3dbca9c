/*
 * Turns the text of one DS or DNSKEY record into RDATA and frames it as a single answer, or
 * returns an error and no message.
 */
#include <string>
#include <vector>

#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "utils/dnssec_rdata.hpp"

namespace orvik {

Result<Message> build_ds_response(const Query& q, std::string_view text, std::uint32_t ttl) {
  if (!q.has_question()) return fail(framing::bad_question());
  auto rdata = ds_rdata(text);
  // The parser's own error is passed on, so text it rejects never reaches framing.
  if (!rdata) return fail(std::move(rdata.error()));
  return framing::single_answer(q, true, kTypeDs, ttl, *rdata);
}

Result<Message> build_dnskey_response(const Query& q, std::string_view text, std::uint32_t ttl) {
  // Checked before the text is parsed: without a question, that error wins even over bad text.
  if (!q.has_question()) return fail(framing::bad_question());
  auto rdata = dnskey_rdata(text);
  if (!rdata) return fail(std::move(rdata.error()));
  return framing::single_answer(q, true, kTypeDnskey, ttl, *rdata);
}

}  // namespace orvik
