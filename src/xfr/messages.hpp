// The messages of a transfer reply: records packed up to a size, names compressed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "errors/errors.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"
#include "xfr/zone.hpp"

namespace orvik::xfr {

// The most a message on a TCP stream may hold (RFC 1035 4.2.2).
inline constexpr std::size_t kTcpMessageLimit = 65535;

// `records` in order, as many to a message as fit in `limit` bytes, owner names and the names in
// NS, CNAME, PTR, MX and SOA data compressed (RFC 1035 4.1.4). Each message copies the query's ID
// and RD, sets QR and AA; the first carries the question (RFC 5936 2.2). A Protocol error when a
// record cannot fit a message of its own, beside the header (and the question, in the first).
[[nodiscard]] Result<std::vector<Message>> pack_records(const Query& q,
                                                        std::span<const Rr* const> records,
                                                        std::size_t limit);

}  // namespace orvik::xfr
