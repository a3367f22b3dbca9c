/*
 * Wraps two already open descriptors as Asio sockets on the worker's own loop, taking the protocol
 * from the configured bind address.
 */
#include "handlers/worker.hpp"

#include <utility>

namespace orvik {

// Initialisation follows the struct's declaration order, so `io` and `resolver` must stay declared
// before the sockets: `ctx` is moved from first, and everything after reads the configuration
// through the resolver.
Worker::Worker(std::shared_ptr<ServerContext> ctx, int udp_fd, int tcp_fd, WorkerSet* workers,
               std::shared_ptr<TcpConnections> tcp_connections)
    : resolver(std::move(ctx)),
      udp(io,
          resolver.context().config.bind_addr.ip.is_v6() ? asio::ip::udp::v6()
                                                         : asio::ip::udp::v4(),
          udp_fd),
      tcp(io,
          resolver.context().config.bind_addr.ip.is_v6() ? asio::ip::tcp::v6()
                                                         : asio::ip::tcp::v4(),
          tcp_fd),
      set(workers),
      connections(tcp_connections != nullptr
                      ? std::move(tcp_connections)
                      : TcpConnections::make(resolver.context().config.tcp_max_clients,
                                             resolver.context().config.tcp_max_per_client)) {}

}  // namespace orvik
