#include "utils/dnssec_rdata.hpp"

#include <string>
#include <vector>

#include "utils/encoding.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// Owner, class and type come first in presentation form; they are not examined.
constexpr std::size_t kFirstField = 3;
constexpr std::size_t kMinPieces = 7;

// The three numbers that open both DS (RFC 4034 5.1) and DNSKEY (RFC 4034 2.1) RDATA: one of
// 16 bits, two of 8. The first piece refused names itself in the error.
Result<Message> leading_numbers(const std::vector<std::string_view>& pieces,
                                const char* const (&messages)[3]) {
  static constexpr std::uint64_t kMax[] = {0xFFFF, 0xFF, 0xFF};
  std::uint64_t values[3]{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view piece = pieces[kFirstField + i];
    const auto v = parse_unsigned(piece, kMax[i]);
    if (!v) return fail(DnsError::config(messages[i] + std::string(piece)));
    values[i] = *v;
  }
  WireWriter w;
  w.put_u16(static_cast<std::uint16_t>(values[0]));
  w.put_u8(static_cast<std::uint8_t>(values[1]));
  w.put_u8(static_cast<std::uint8_t>(values[2]));
  return std::move(w).take();
}

}  // namespace

Result<Message> ds_rdata(std::string_view text) {
  const auto pieces = split_unicode_space(text);
  if (pieces.size() < kMinPieces) {
    return fail(DnsError::config("Invalid DS record format: " + std::string(text)));
  }
  auto rdata = leading_numbers(
      pieces, {"Invalid key tag: ", "Invalid algorithm: ", "Invalid digest type: "});
  if (!rdata) return rdata;
  const auto digest = hex_decode(pieces[6]);
  if (!digest) return fail(DnsError::config("Invalid digest: " + std::string(pieces[6])));
  rdata->insert(rdata->end(), digest->begin(), digest->end());
  return rdata;
}

Result<Message> dnskey_rdata(std::string_view text) {
  const auto pieces = split_unicode_space(text);
  if (pieces.size() < kMinPieces) {
    return fail(DnsError::config("Invalid DNSKEY record format: " + std::string(text)));
  }
  auto rdata =
      leading_numbers(pieces, {"Invalid flags: ", "Invalid protocol: ", "Invalid algorithm: "});
  if (!rdata) return rdata;
  // Key files break the public key into groups and lines; it is one Base64 text.
  std::string key;
  for (std::size_t i = 6; i < pieces.size(); ++i) key += pieces[i];
  const auto decoded = base64_decode(key);
  if (!decoded) return fail(decoded.error());
  rdata->insert(rdata->end(), decoded->begin(), decoded->end());
  return rdata;
}

}  // namespace orvik
