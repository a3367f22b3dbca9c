#include "config/serial_policy.hpp"

#include <array>
#include <utility>

namespace orvik {

namespace {

constexpr std::array<std::pair<std::string_view, SerialPolicy>, 4> kPolicies = {{
    {"keep", SerialPolicy::Keep},
    {"increment", SerialPolicy::Increment},
    {"unixtime", SerialPolicy::Unixtime},
    {"dateserial", SerialPolicy::Dateserial},
}};

}  // namespace

Parsed<SerialPolicy> parse_serial_policy(std::string_view text) {
  for (const auto& [name, policy] : kPolicies) {
    if (text == name) return policy;
  }
  return wrong("expected keep, increment, unixtime or dateserial");
}

std::string_view serial_policy_name(SerialPolicy policy) noexcept {
  for (const auto& [name, p] : kPolicies) {
    if (p == policy) return name;
  }
  return "keep";
}

}  // namespace orvik
