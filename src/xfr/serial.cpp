#include "xfr/serial.hpp"

#include <chrono>

#include "rr/rdata.hpp"
#include "utils/text.hpp"
#include "xfr/zone.hpp"

namespace orvik::xfr {

namespace {

std::uint32_t dateserial_base(std::int64_t unix_seconds) noexcept {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds(seconds(unix_seconds)));
  const year_month_day date(day);
  const auto y = static_cast<std::uint32_t>(static_cast<int>(date.year()));
  const auto m = static_cast<std::uint32_t>(static_cast<unsigned>(date.month()));
  const auto d = static_cast<std::uint32_t>(static_cast<unsigned>(date.day()));
  return ((y * 100 + m) * 100 + d) * 100;
}

}  // namespace

std::uint32_t next_serial(SerialPolicy policy, std::uint32_t serial,
                          std::int64_t unix_seconds) noexcept {
  const std::uint32_t plus_one = serial + 1;  // wraps at 2^32, as RFC 1982 3.1 adds
  switch (policy) {
    case SerialPolicy::Keep:
      return serial;
    case SerialPolicy::Increment:
      return plus_one;
    case SerialPolicy::Unixtime: {
      const auto now = static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_seconds));
      return serial_greater(now, serial) ? now : plus_one;
    }
    case SerialPolicy::Dateserial: {
      const std::uint32_t base = dateserial_base(unix_seconds);
      for (std::uint32_t nn = 0; nn < 100; ++nn) {
        if (serial_greater(base + nn, serial)) return base + nn;
      }
      return plus_one;
    }
  }
  return plus_one;
}

std::optional<std::uint32_t> soa_text_serial(std::string_view text) {
  auto rdata = rdata::soa(text);
  if (!rdata) return std::nullopt;
  return soa_serial(*rdata);
}

std::optional<std::string> soa_text_with_serial(std::string_view text, std::uint32_t serial) {
  if (!rdata::soa(text)) return std::nullopt;
  const auto words = split_unicode_space(text);
  const std::string_view field = words[2];
  const auto at = static_cast<std::size_t>(field.data() - text.data());
  std::string out(text);
  out.replace(at, field.size(), std::to_string(serial));
  return out;
}

}  // namespace orvik::xfr
