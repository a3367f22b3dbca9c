// Presentation text of stored values to wire RDATA, strictly: a value is encoded exactly or
// refused with a reason, never changed into another name, address or text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik::rdata {

// A name in presentation form (RFC 1035 5.1: `\X` and `\DDD` escapes), with or without the
// final dot; "." is the root. Refused: empty text, an empty label, a label over 63 bytes, a name
// over 255 bytes.
[[nodiscard]] Result<Message> name(std::string_view text);
// Dotted quad: exactly four decimal pieces of 0-255 (a plus sign and leading zeros accepted).
[[nodiscard]] Result<Message> ipv4(std::string_view text);
[[nodiscard]] Result<Message> ipv6(std::string_view text);
[[nodiscard]] Result<Message> mx(std::string_view text);
[[nodiscard]] Result<Message> soa(std::string_view text);
// A value beginning with `"` is one or more quoted strings (escapes read, each longer than 255
// bytes split into several); any other value is one text, trailing quotes dropped, split the same.
[[nodiscard]] Result<Message> txt(std::string_view text);
// RFC 2782: priority weight port target.
[[nodiscard]] Result<Message> srv(std::string_view text);
// RFC 8659 4.1: flags tag value; the value without a length byte.
[[nodiscard]] Result<Message> caa(std::string_view text);
// RFC 3403 4.1: order preference flags services regexp replacement.
[[nodiscard]] Result<Message> naptr(std::string_view text);
// RFC 6698 2.2: usage selector matching-type, then the data in hex (white space allowed).
[[nodiscard]] Result<Message> tlsa(std::string_view text);
// RFC 4255 3.2: algorithm fingerprint-type, then the fingerprint in hex.
[[nodiscard]] Result<Message> sshfp(std::string_view text);

// One <character-string> read off the front of `rest` (RFC 1035 5.1): a quoted string with its
// escapes read, or one word; `rest` then starts after it. Nothing when only white space is left.
[[nodiscard]] Result<std::optional<std::string>> take_string(std::string_view& rest);

}  // namespace orvik::rdata
