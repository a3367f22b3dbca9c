// Answering AXFR (RFC 5936) and IXFR (RFC 1995) questions from one store snapshot, with the
// access list and TSIG (RFC 8945) checks.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "db/zone_store.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"
#include "xfr/zone.hpp"

namespace orvik::xfr {

// A standard query for AXFR or IXFR; every other message goes the ordinary way.
[[nodiscard]] bool is_transfer(const Query& q) noexcept;

// The serial of the SOA record in an IXFR request's authority section (RFC 1995 3).
[[nodiscard]] std::optional<std::uint32_t> ixfr_client_serial(Bytes wire);

struct TransferRequest {
  const Query& q;
  asio::ip::address peer;
  bool tcp = true;
  // The most a UDP reply may hold.
  std::size_t udp_limit = 512;
  std::uint64_t now = 0;  // seconds since the epoch, for TSIG
  // The DNSKEY text served now (a SIGHUP may replace it); nullptr: none.
  const std::string* dnskey = nullptr;
  // The history is at this snapshot and DNSKEY: IXFR may answer from it without collecting
  // the zone.
  bool history_current = false;
};

// Every message of the reply, signed when the request was. Refusals and errors are one message.
// `history` is brought up to the snapshot's version of the zone.
[[nodiscard]] std::vector<Message> answer_transfer(const TransferRequest& req,
                                                   const ZoneSnapshot& snap,
                                                   const ServerConfig& config, History& history);

}  // namespace orvik::xfr
