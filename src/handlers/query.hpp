// What both front ends do with one received message, apart from the transport.
#pragma once

#include <functional>
#include <string>

#include "config/config.hpp"
#include "dns/forward.hpp"
#include "dns/pipeline.hpp"
#include "handlers/worker.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik::handlers {

enum class Disposition {
  Drop,   // no reply at all
  Reply,  // the reply is in `out`
  Later,  // the pipeline must wait (store lock, upstream); Resolver::answer gives the reply
};

// The checks that decide whether a message is answered, their log lines, and every answer that
// needs no waiting. `from` gives the peer's text for Debug lines, only when they are written.
[[nodiscard]] Disposition screen_message(const std::optional<Query>& q, Transport transport,
                                         const std::function<std::string()>& from,
                                         Resolver& resolver, Message& out);

// AXFR and IXFR over UDP, answered at once from the batch's snapshot (SERVFAIL when the store
// cannot be read without waiting).
[[nodiscard]] Disposition screen_transfer(const Query& q, const asio::ip::address& peer,
                                          Worker& worker, Message& out);

}  // namespace orvik::handlers
