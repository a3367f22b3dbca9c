// Hexadecimal and strict Base64 (RFC 4648, padding required, trailing bits zero) decoding, and
// the encodings that such decoding reads back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik {

// Pairs of hex digits in either case; empty or odd-length input is refused.
[[nodiscard]] std::optional<Message> hex_decode(std::string_view text);
// A Base64 error carries the decoder's description of the fault.
[[nodiscard]] Result<Message> base64_decode(std::string_view text);

// Upper-case hex digits, two a byte.
[[nodiscard]] std::string hex_encode(Bytes bytes);
// The standard alphabet with "=" padding.
[[nodiscard]] std::string base64_encode(Bytes bytes);

}  // namespace orvik
