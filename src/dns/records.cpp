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
  const auto words = split_unicode_space(value);
  if (words.size() < 2) {
    return fail(DnsError::config("Invalid MX record format: " + std::string(value)));
  }
  const auto preference = parse_unsigned(words[0], 0xFFFF);
  if (!preference) return fail(DnsError::config("Invalid MX preference: " + std::string(words[0])));
  WireWriter w;
  w.put_u16(static_cast<std::uint16_t>(*preference));
  w.put_bytes(encode_dns_name(words[1]));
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
  WireWriter w;
  do {
    const std::string_view piece = value.substr(0, kMaxCharacterString);
    w.put_u8(static_cast<std::uint8_t>(piece.size()));
    w.put_bytes({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    value.remove_prefix(piece.size());
  } while (!value.empty());
  return std::move(w).take();
}

Result<Message> generic_rdata(std::string_view value, std::uint16_t type_code) {
  switch (type_code) {
    case kTypeCname:
    case kTypePtr:
      return encode_dns_name(value);
    case kTypeMx:
      return mx_rdata(value);
    case kTypeTxt:
      return txt_rdata(value);
    default:
      return fail(DnsError::protocol("Unsupported record type: " + std::to_string(type_code)));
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

}  // namespace

Result<Message> build_generic_record_response(Bytes query, std::string_view value,
                                              std::uint32_t ttl, std::uint16_t type_code) {
  return framing::stored_answer(query, type_code, ttl,
                                [&] { return generic_rdata(value, type_code); });
}

Result<Message> build_soa_response(Bytes query, std::string_view value, std::uint32_t ttl) {
  return framing::stored_answer(query, kTypeSoa, ttl, [&] { return stored_soa_rdata(value); });
}

Result<Message> build_ns_response(Bytes query, std::span<const Record> records) {
  auto frame = framing::frame_or_error(query);
  if (!frame) return fail(frame.error());
  std::vector<const Record*> ns;
  for (const Record& r : records) {
    // The count field holds at most 65535 records.
    if (r.record_type == "NS" && ns.size() < 0xFFFF) ns.push_back(&r);
  }
  WireWriter w = framing::start_response(*frame, framing::kStoredFlags, 0,
                                         static_cast<std::uint16_t>(ns.size()), 0);
  for (const Record* r : ns) {
    if (!framing::put_answer(w, kTypeNs, static_cast<std::uint32_t>(r->ttl),
                             encode_dns_name(r->value))) {
      return fail(framing::record_too_long());
    }
  }
  return framing::finish_response(std::move(w), *frame);
}

}  // namespace orvik
