// Outside bytes through every reader of raw messages: the question and OPT helpers, UDP
// truncation, and the name and key-text decoders over the same bytes as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/builders.hpp"
#include "utils/dns_utils.hpp"
#include "utils/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvik::Bytes msg(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto name = orvik::extract_domain(msg);
  const auto type = orvik::extract_query_type(msg);
  // A readable name implies a readable type: both walk the same labels.
  if (name && !type) std::abort();

  const bool opt = orvik::has_opt_record(msg);
  const auto payload = orvik::extract_edns_payload_size(msg);
  const bool do_bit = orvik::extract_do_bit(msg);
  // The three length conditions only ever narrow.
  if ((payload || do_bit) && !opt) std::abort();
  if (do_bit && !payload) std::abort();

  const std::size_t limit = orvik::udp_reply_limit(msg);
  if (limit < 512) std::abort();
  for (const std::size_t l : {std::size_t{12}, std::size_t{512}, limit}) {
    const orvik::Message cut = orvik::truncate_for_udp(orvik::Message(msg.begin(), msg.end()), l);
    if (cut.size() > l) std::abort();
    if (size > l && !cut.empty() && (cut[2] & 0x02) == 0) std::abort();
  }

  const orvik::Message wire = orvik::encode_dns_name(text);
  if (wire.empty() || wire.back() != 0) std::abort();
  (void)orvik::hex_decode(text);
  (void)orvik::base64_decode(text);
  return 0;
}
