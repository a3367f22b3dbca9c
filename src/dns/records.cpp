#include <algorithm>
#include <string>
#include <vector>

#include "dns/builders.hpp"
#include "dns/framing.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

constexpr std::size_t kMaxCharacterString = 255;

Result<Message> mx_rdata(std::string_view value) {
  std::string_view rest = value;
  const auto first = take_word(rest);
  const auto second = take_word(rest);
  if (!second) return fail(DnsError::config("Invalid MX record format: " + std::string(value)));
  const auto preference = parse_unsigned(*first, 0xFFFF);
  if (!preference) return fail(DnsError::config("Invalid MX preference: " + std::string(*first)));
  WireWriter w(2 + second->size() + 2);
  w.put_u16(static_cast<std::uint16_t>(*preference));
  auto exchange = framing::stored_name(*second);
  if (!exchange) return exchange;
  w.put_bytes(*exchange);
  return std::move(w).take();
}

// Quotes around the stored text are dropped, inner ones kept. A text longer than one
// character-string can hold becomes several in a row (RFC 1035 3.3.14), never cut.
Message txt_rdata(std::string_view value) {
  const auto first = value.find_first_not_of('"');
  if (first == std::string_view::npos) {
    value = {};
  } else {
    value = value.substr(first, value.find_last_not_of('"') + 1 - first);
  }
  WireWriter w(value.size() + value.size() / kMaxCharacterString + 1);
  do {
    const std::string_view piece = value.substr(0, kMaxCharacterString);
    w.put_u8(static_cast<std::uint8_t>(piece.size()));
    w.put_bytes({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    value.remove_prefix(piece.size());
  } while (!value.empty());
  return std::move(w).take();
}

}  // namespace

Result<Message> record_rdata(std::string_view value, std::uint16_t type) {
  switch (type) {
    case kTypeCname:
    case kTypePtr:
    case kTypeNs:
      return framing::stored_name(value);
    case kTypeMx:
      return mx_rdata(value);
    case kTypeTxt:
      return txt_rdata(value);
    default:
      return fail(DnsError::protocol("Unsupported record type: " + std::to_string(type)));
  }
}

Result<Message> stored_soa_rdata(std::string_view value) {
  const auto words = split_unicode_space(value);
  if (words.size() < 7) {
    return fail(DnsError::config("Invalid SOA record format: " + std::string(value)));
  }
  static constexpr const char* kMessages[] = {
      "Invalid serial: ", "Invalid refresh: ", "Invalid retry: ", "Invalid expire: ",
      "Invalid minimum: "};
  framing::SoaNumbers numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto n = parse_unsigned(words[i + 2], 0xFFFFFFFF);
    if (!n) return fail(DnsError::config(kMessages[i] + std::string(words[i + 2])));
    numbers[i] = static_cast<std::uint32_t>(*n);
  }
  return framing::soa_rdata(words[0], words[1], numbers);
}

Result<Message> build_generic_record_response(const Query& q, std::span<const Record> records,
                                              std::uint16_t type_code, Message buffer) {
  if (!q.has_question()) return fail(framing::bad_question());
  framing::ResponseWriter w(q, framing::reply_flags(q, true), 0, std::move(buffer));
  for (const Record& r : records) {
    auto rdata = record_rdata(r.value, type_code);
    if (!rdata) return fail(std::move(rdata.error()));
    if (!w.answer_here(type_code, static_cast<std::uint32_t>(r.ttl), *rdata)) {
      return fail(framing::record_too_long());
    }
  }
  return std::move(w).finish();
}

Result<Message> build_soa_response(const Query& q, std::string_view value, std::uint32_t ttl) {
  if (!q.has_question()) return fail(framing::bad_question());
  auto rdata = stored_soa_rdata(value);
  if (!rdata) return fail(std::move(rdata.error()));
  return framing::single_answer(q, framing::reply_flags(q, true), 0, kTypeSoa, ttl, *rdata);
}

Result<Message> build_ns_response(const Query& q, std::span<const Record> records) {
  if (!q.has_question()) return fail(framing::bad_question());
  framing::ResponseWriter w(q, framing::reply_flags(q, true), 0);
  for (const Record& r : records) {
    if (r.record_type != "NS") continue;
    auto name = framing::stored_name(r.value);
    if (!name) return fail(std::move(name.error()));
    if (!w.answer_here(kTypeNs, static_cast<std::uint32_t>(r.ttl), *name)) {
      return fail(framing::record_too_long());
    }
  }
  return std::move(w).finish();
}

}  // namespace orvik
