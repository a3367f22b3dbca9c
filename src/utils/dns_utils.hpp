// Reading the question and the OPT record out of a raw query, and encoding names.
// None of these ever reads outside the message; malformed input gives absent or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/wire.hpp"

namespace orvik {

// The question name in presentation form, no trailing dot; the root is "".
[[nodiscard]] std::optional<std::string> extract_domain(Bytes query);
[[nodiscard]] std::optional<std::uint16_t> extract_query_type(Bytes query);
// The first question, from offset 12 through QTYPE and QCLASS, found by walking labels (every
// length byte is a label length); nothing when it runs past the end.
[[nodiscard]] std::optional<Bytes> question_section(Bytes msg);
// Uncompressed wire form; labels of 64 bytes or more are left out.
[[nodiscard]] Message encode_dns_name(std::string_view name);
[[nodiscard]] bool has_opt_record(Bytes query);
[[nodiscard]] std::optional<std::uint16_t> extract_edns_payload_size(Bytes query);
[[nodiscard]] bool extract_do_bit(Bytes query);

}  // namespace orvik
