// How the server treats a zone whose content changed while its SOA serial stayed.
#pragma once

#include <string_view>

#include "config/setting.hpp"

namespace orvik {

enum class SerialPolicy {
  Keep,        // the serial stays as stored; a Warn line says so
  Increment,   // serial + 1
  Unixtime,    // the time in seconds since 1970
  Dateserial,  // YYYYMMDDnn of the day (UTC)
};

// "keep", "increment", "unixtime" or "dateserial", exactly as written.
[[nodiscard]] Parsed<SerialPolicy> parse_serial_policy(std::string_view text);
[[nodiscard]] std::string_view serial_policy_name(SerialPolicy policy) noexcept;

}  // namespace orvik
