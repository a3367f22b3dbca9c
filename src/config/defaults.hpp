// Default texts that other modules recognise as well as the configuration.
#pragma once

#include <string_view>

namespace orvik {

// DNS_DEFAULT_IP when unset: not an address, so that a seeded zone is never served with an
// address nobody chose. The seed's A rows hold it until the operator puts theirs in.
inline constexpr std::string_view kDefaultIpPlaceholder = "<your-public-ip4-here>";

}  // namespace orvik
