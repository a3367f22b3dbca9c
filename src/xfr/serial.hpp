// The serial a zone gets when its content changed but its SOA serial did not, and the SOA value
// text that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/serial_policy.hpp"

namespace orvik::xfr {

// The serial after `serial` under `policy` at `unix_seconds` (the clock, given so that it can be
// chosen), always greater than `serial` in RFC 1982 arithmetic (3.1: addition wraps at 2^32):
// increment gives serial + 1; unixtime the time when that is greater, else serial + 1;
// dateserial the first YYYYMMDDnn of that day (UTC) greater than `serial`, else serial + 1.
// Keep gives `serial` itself.
[[nodiscard]] std::uint32_t next_serial(SerialPolicy policy, std::uint32_t serial,
                                        std::int64_t unix_seconds) noexcept;

// The serial field of a stored SOA value ("mname rname serial refresh retry expire minimum"),
// when the text is a usable SOA value.
[[nodiscard]] std::optional<std::uint32_t> soa_text_serial(std::string_view text);

// `text` with its serial field replaced by `serial`; every other byte, the spacing between
// fields included, stays as stored. Nothing when the text is not a usable SOA value.
[[nodiscard]] std::optional<std::string> soa_text_with_serial(std::string_view text,
                                                              std::uint32_t serial);

}  // namespace orvik::xfr
