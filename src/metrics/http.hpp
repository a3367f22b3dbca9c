// The metrics listener: /metrics in the Prometheus text format, /health for load balancers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/socket_addr.hpp"
#include "errors/errors.hpp"

namespace orvik::metrics {

// Figures read at scrape time from their owners.
struct Gauges {
  std::function<std::uint64_t()> forwards_in_flight;
  std::function<std::uint64_t()> tcp_connections_open;
  // Whether the store can be read now: /health answers 200 while it can and 503 while not.
  std::function<bool()> store_readable;
  struct ZoneSerial {
    std::string zone;
    std::uint32_t serial = 0;
  };
  // Each held zone's SOA serial in the newest snapshot; unset: none.
  std::function<std::vector<ZoneSerial>()> zone_serials;
  // Whether a DNSKEY is being served; unset: no.
  std::function<bool()> dnssec_key_loaded;
  // What build this is, for orvik_dns_build_info.
  std::string version;
  std::string commit;
};

class HttpServer {
 public:
  // Listens on `bind` with a few threads of its own; an Io error when it cannot.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start(const SocketAddr& bind,
                                                                 Gauges gauges);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The /metrics page as text, for tests.
[[nodiscard]] std::string render(const Gauges& gauges);

}  // namespace orvik::metrics
