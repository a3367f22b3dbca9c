#include "engine/worker.hpp"

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

// Per worker: enough for a burst of some thousands of connections spread over the loops, a
// few hundred kilobytes each.
constexpr std::size_t kPreallocatedSocketStates = 1024;

}  // namespace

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
                                             resolver.context().config.tcp_max_per_client)) {
  // Workers are made one after another before any serves, so the sockets opened here never
  // compete with clients for descriptors.
  preallocate_socket_states(io, std::min<std::size_t>(kPreallocatedSocketStates,
                                                      resolver.context().config.tcp_max_clients));
}

}  // namespace orvik
