// Server settings, read from the environment only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/socket_addr.hpp"
#include "errors/errors.hpp"

namespace orvik {

// Placeholder zone of the defaults: a reserved documentation domain (RFC 2606).
inline constexpr const char* kDefaultDomain = "server.example";
// Name server used in a synthesised SOA when no name servers are configured.
inline constexpr const char* kFallbackNameServer = "ns1.server.example.";

struct ServerConfig {
  SocketAddr bind_addr;
  std::vector<SocketAddr> forwarders;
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

  // Reads the environment (and the key file) afresh; safe from any thread at any time.
  [[nodiscard]] static Result<ServerConfig> from_env();
};

}  // namespace orvik
