// Wire RDATA to the text form the store holds, and that a master file holds too: names absolute
// (with their final dot) and escaped (RFC 1035 5.1), character-strings quoted. Each text is read
// back with the server's own parser and must give the same RDATA, so what is written is what
// will be served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik::tools {

// A name in presentation form, absolute: "." for the root.
[[nodiscard]] std::string name_text(Bytes wire_name);

// The stored text of RDATA of `type`: the types the table takes and the server serves, and DS
// and DNSKEY (read back with the parser of the configured DS and DNSKEY texts). A Config error
// names what the server would refuse.
[[nodiscard]] Result<std::string> store_text(std::uint16_t type, Bytes rdata);

// The same text made from a stored value: the value read as the server reads it, written anew.
[[nodiscard]] Result<std::string> canonical_text(std::string_view record_type,
                                                 std::string_view value);

// Key of a record's data for telling whether two rows hold the same record: the RDATA the server
// serves, or for DS and DNSKEY the RDATA their parser reads; the text itself when neither reads.
[[nodiscard]] std::string data_key(std::string_view record_type, std::string_view value);

}  // namespace orvik::tools
