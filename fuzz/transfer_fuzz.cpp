// Outside bytes as a transfer request: the TSIG reader, the check of a signed request, the IXFR
// serial reader, and the whole answer against a small zone, over TCP and UDP. Every message
// answered must be one a strict client parses, a UDP answer within its limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "db/snapshot.hpp"
#include "fuzz_checks.hpp"
#include "xfr/transfer.hpp"
#include "xfr/tsig.hpp"
#include "xfr/zone.hpp"

namespace {

using orvik::Bytes;
using orvik::fuzz::require;

// Both configs are built once and returned by reference, so they stay valid across inputs. They
// differ only in the TSIG key: with `keys` set, one named key of 32 equal bytes is configured.
const orvik::ServerConfig& config(bool with_keys) {
  static const auto make = [](bool keys) {
    orvik::ServerConfig c;
    c.transfer.allow = *orvik::parse_transfer_allow("127.0.0.1");
    if (keys) c.transfer.keys = {{"xfr-key", "hmac-sha256", std::vector<std::uint8_t>(32, 7)}};
    return c;
  };
  static const orvik::ServerConfig plain = make(false);
  static const orvik::ServerConfig keyed = make(true);
  return with_keys ? keyed : plain;
}

// One SOA with serial 5, plain records, and a delegation with the address of its name server below
// the cut. The static pointer keeps the snapshot alive for the references handed out.
const orvik::ZoneSnapshot& zone() {
  static const auto snap = [] {
    std::vector<orvik::ZoneSnapshot::Row> rows;
    const auto add = [&](const char* owner, const char* type, const char* value) {
      rows.push_back({owner, orvik::stored_record(value, 300, type)});
    };
    add("example.com", "SOA", "ns.example.com h.example.com 5 1 1 1 1");
    add("example.com", "NS", "ns.example.com");
    add("ns.example.com", "A", "192.0.2.1");
    add("www.example.com", "TXT", "\"text\"");
    add("sub.example.com", "NS", "ns.sub.example.com");
    add("ns.sub.example.com", "A", "192.0.2.2");
    return orvik::ZoneSnapshot::from_rows(std::move(rows));
  }();
  return *snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes wire(data, size);
  // The outer test is for a readable message, the inner one for a TSIG record in it. The record's
  // own signing time is passed in, so the result does not hang on the clock.
  if (auto rec = orvik::tsig::find(wire); rec && *rec) {
    (void)orvik::tsig::verify_request(wire, **rec, config(true).transfer.keys, (*rec)->time_signed);
  }
  (void)orvik::xfr::ixfr_client_serial(wire);
  const auto q = orvik::parse_query(wire);
  if (!q || !orvik::xfr::is_transfer(*q)) return 0;
  // Shared by the four combinations below and by later inputs, so what one call leaves in it the
  // next one sees.
  static orvik::xfr::History history;
  for (const bool keys : {false, true}) {
    for (const bool tcp : {true, false}) {
      // The address is the one config() allows, and 512 is the limit the UDP check below repeats;
      // change each pair together.
      const orvik::xfr::TransferRequest req{
          *q, asio::ip::make_address("127.0.0.1"), tcp, 512, 1700000000, nullptr};
      for (const auto& m : orvik::xfr::answer_transfer(req, zone(), config(keys), history)) {
        require(orvik::fuzz::parse_message(m, false).has_value(), "transfer answer parses");
        require(tcp || m.size() <= 512, "UDP transfer answer within its limit");
        // DNS over TCP puts a two-byte length before each message, which cannot express more than
        // 65535.
        require(m.size() <= 65535, "TCP transfer message fits a frame");
      }
    }
  }
  return 0;
}
