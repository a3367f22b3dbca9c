// What both front ends do with one received message, apart from the transport.
#pragma once

#include <sys/socket.h>

#include <array>
#include <string>
#include <string_view>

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
// needs no waiting. `client`: the sender's address.
[[nodiscard]] Disposition screen_message(const std::optional<Query>& q, Transport transport,
                                         const sockaddr* client, Resolver& resolver, Message& out);

// What the per-query lines give after the name: " TYPE transport client", such as
// " A udp 127.0.0.1:40000" or " TYPE65280 tcp [::1]:5555", written into `room` without
// allocating (bytes of `room` past the text may be overwritten too). The type is its
// mnemonic, or TYPEnnn for one without (RFC 3597 5).
using FieldsRoom = std::array<char, 96>;
[[nodiscard]] std::string_view query_fields(std::uint16_t qtype, Transport transport,
                                            const sockaddr* client, FieldsRoom& room) noexcept;
// The client's address as the Debug lines give it: "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::string client_text(const sockaddr* client);

// The Debug line of a query answered in `reply`: its RCODE and where the answer came from (the
// calling thread's last source). Only when Debug is on for the handlers' target.
void log_answer(Transport transport, const sockaddr* client, Bytes reply);

// AXFR and IXFR over UDP, answered at once from the batch's snapshot (SERVFAIL when the store
// cannot be read without waiting).
[[nodiscard]] Disposition screen_transfer(const Query& q, const asio::ip::address& peer,
                                          Worker& worker, Message& out);

}  // namespace orvik::handlers
