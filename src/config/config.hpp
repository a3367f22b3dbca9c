// Server settings, read from the environment only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/address_list.hpp"
#include "config/defaults.hpp"
#include "config/serial_policy.hpp"
#include "config/socket_addr.hpp"
#include "config/transfer.hpp"
#include "errors/errors.hpp"

namespace orvik {

// Placeholder zone of the defaults: a reserved documentation domain (RFC 2606).
inline constexpr const char* kDefaultDomain = "server.example";
// Name server used in a synthesised SOA when no name servers are configured.
inline constexpr const char* kFallbackNameServer = "ns1.server.example.";

struct ServerConfig {
  SocketAddr bind_addr;
  std::vector<SocketAddr> forwarders;
  // The clients whose queries may be forwarded (DNS_FORWARD_ALLOW).
  ClientList forward_allow;
  std::vector<std::string> dnssec_keys;
  std::string db_path;
  std::uint64_t max_packet_size = 4096;
  bool authoritative = false;
  std::vector<std::string> ns_records;
  std::string default_domain;
  std::string default_ip;
  std::vector<std::string> ds_records;
  // The UDP payload size this server advertises and the most a UDP reply may hold (RFC 6891 6.2.3).
  std::uint16_t udp_payload_size = 1232;
  // How many queries may wait on upstream resolvers at once.
  std::uint32_t max_forwards = 1024;
  // Zone transfer, NOTIFY and TSIG.
  TransferConfig transfer;
  // What the server does when an edit leaves a zone's serial as it was (DNS_SERIAL_POLICY).
  SerialPolicy serial_policy = SerialPolicy::Keep;

  // Bounds that follow the descriptor limit; apply_descriptor_limit fills in those not set. The
  // values here are what a limit of 1,024 gives.
  // The most TCP connections open at once, and from one client address (RFC 7766 6.2.2).
  std::uint32_t tcp_max_clients = 480;
  std::uint32_t tcp_max_per_client = 64;
  bool tcp_max_clients_set = false;
  bool tcp_max_per_client_set = false;
  bool max_forwards_set = false;

  // Where /metrics and /health are served; none: no listener.
  std::optional<SocketAddr> metrics_bind;

  // Whether a query of this client may go to the forwarders, and so whether its replies carry RA.
  [[nodiscard]] bool may_forward(const asio::ip::address& client) const noexcept {
    return !forwarders.empty() && forward_allow.contains(client);
  }

  // Reads the environment (and the key file) afresh; safe from any thread at any time.
  [[nodiscard]] static Result<ServerConfig> from_env();
};

// Descriptors kept back from the bounds below for the loops, the store and the listeners, and
// the two UDP sockets that every NOTIFY shares.
inline constexpr std::uint64_t kDescriptorReserve = 64;

// With `descriptors` open files allowed: the TCP total defaults to half of what the reserve
// leaves (at least 8), the per-client bound to the greater of 64 and an eighth of the total,
// and forwards to the lesser of 1,024 and what is left after the TCP total (at least 8). A
// forward bound set above that is lowered to it, with one Warn line naming both figures.
void apply_descriptor_limit(ServerConfig& config, std::uint64_t descriptors);

class DnssecKeys;

// Reads the key file named by DNSSEC_KEY_FILE, logging its line: the file's texts, or none when
// DNSSEC_KEY_FILE is empty (Info) or the default file is missing (Info).
[[nodiscard]] std::vector<std::string> read_dnssec_keys();

// For a reload while serving: a key file that gives a usable key replaces the one served; one
// that does not leaves a usable key in place, with an Error line saying so. Without a usable
// key, the file is taken as read_dnssec_keys takes it.
void reload_dnssec_keys(DnssecKeys& keys);

}  // namespace orvik
