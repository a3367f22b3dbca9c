// DS and DNSKEY record data read from presentation text, the key file's and the built-in DS.
#pragma once

#include <string_view>

#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik {

// Pieces split at white space: owner, class, type, then the RDATA fields (RFC 4034 5.1 and
// 2.1). The first refused piece names itself in the Config error; a bad public key is a Base64
// error.
[[nodiscard]] Result<Message> ds_rdata(std::string_view text);
[[nodiscard]] Result<Message> dnskey_rdata(std::string_view text);

}  // namespace orvik
