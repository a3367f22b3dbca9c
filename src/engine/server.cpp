#include "engine/server.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "db/zone_store.hpp"
#include "dns/store_wait.hpp"
#include "engine/listeners.hpp"
#include "engine/notify.hpp"
#include "engine/version.hpp"
#include "handlers/handlers.hpp"
#include "handlers/worker.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "metrics/http.hpp"
#include "xfr/service.hpp"
#include "xfr/zone.hpp"

namespace orvik {

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kCleanupPeriod{300};
// Descriptors a worker holds: its loop's epoll, wake-up and timer descriptors, its UDP socket,
// its copy of the TCP listener and its store connection.
constexpr unsigned kDescriptorsPerWorker = 7;
// Left for connections, upstream sockets and the store's journal files.
constexpr unsigned kDescriptorReserve = 24;

// Many concurrent TCP clients need many descriptors; the hard limit is ours to take.
rlim_t raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// One worker per CPU this process may run on, as far as the descriptor limit allows.
unsigned worker_count(rlim_t descriptors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  const rlim_t spare = descriptors > kDescriptorReserve ? descriptors - kDescriptorReserve : 0;
  const auto by_fds = static_cast<unsigned>(std::min<rlim_t>(spare / kDescriptorsPerWorker, 256));
  return std::clamp(std::min(cpus, by_fds), 1u, 256u);
}

asio::awaitable<void> cleanup_task(DnsCache cache) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    cache.cleanup();
    next += kCleanupPeriod;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
  }
}

template <typename Awaitable>
void start_in(asio::io_context& io, Awaitable a) {
  asio::co_spawn(io, std::move(a), [](std::exception_ptr e, Status) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(log::kHandlers, "Worker loop failed: {}", ex.what());
    }
  });
}

// The signals the server handles: SIGINT and SIGTERM stop it, SIGHUP rereads the key file.
// Blocked from the first instruction until the handlers are in place, so that one sent during
// start-up waits for them instead of taking its default effect.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void on_reload(asio::signal_set& hup, ServerContext& context) {
  hup.async_wait([&hup, &context](const asio::error_code& ec, int) {
    if (ec) return;
    log::info(log::kLifecycle, "Reload signal received: reading the DNSSEC key file again");
    reload_dnssec_keys(*context.dnssec_keys);
    on_reload(hup, context);
  });
}

// A zone as the zone_serial gauge names it: folded, with its final dot ("." for the root).
std::string zone_label(std::string_view name) {
  return owner_key(name) + ".";
}

// The metrics listener, when one is configured. /health reads the store itself, so that an idle
// server reports a store gone bad too; a lock held by a writer is no failure.
Result<std::unique_ptr<metrics::HttpServer>> start_metrics(
    const std::shared_ptr<ServerContext>& context,
    const std::shared_ptr<TcpConnections>& connections) {
  const auto& bind = context->config.metrics_bind;
  if (!bind) return std::unique_ptr<metrics::HttpServer>();
  struct Probe {
    explicit Probe(std::shared_ptr<ZoneStore> store) : reader(std::move(store)) {}
    std::mutex mutex;
    StoreReader reader;
    // The serials of `from`, kept while no newer snapshot can be read.
    std::shared_ptr<const ZoneSnapshot> from;
    std::vector<metrics::Gauges::ZoneSerial> serials;
  };
  auto probe = std::make_shared<Probe>(context->store);
  for (const SocketAddr& f : context->config.forwarders) metrics::upstream_known(f.to_string());
  metrics::Gauges gauges{
      [forwards = context->forwards] { return std::uint64_t{forwards->in_flight()}; },
      [connections] { return std::uint64_t{connections->open()}; },
      [probe] {
        const std::lock_guard lock(probe->mutex);
        auto snap = probe->reader.current(std::chrono::milliseconds(0));
        if (!snap && is_busy(snap.error())) return metrics::store_readable();
        return snap.has_value();
      },
      [probe] {
        const std::lock_guard lock(probe->mutex);
        auto snap = probe->reader.current(std::chrono::milliseconds(0));
        if (snap && *snap != probe->from) {
          probe->from = *snap;
          probe->serials.clear();
          for (const ZoneInfo& zone : probe->from->zones()) {
            if (auto soa = xfr::zone_soa(zone)) {
              probe->serials.push_back({zone_label(zone.name), xfr::soa_serial(soa->rdata)});
            }
          }
        }
        return probe->serials;
      },
      [keys = context->dnssec_keys] { return keys->loaded(); },
      std::string(version()),
      std::string(commit())};
  auto server = metrics::HttpServer::start(*bind, std::move(gauges));
  if (!server) {
    log::error(log::kMain, "Could not listen for metrics on {}: {}", bind->to_string(),
               server.error().display());
    return server;
  }
  log::info(log::kLifecycle, "Metrics listening on {}", bind->to_string());
  return server;
}

Status serve(const ServerConfig& config, int& exit_code) {
  asio::io_context main_io(1);
  std::optional<asio::signal_set> signals;
  std::optional<asio::signal_set> reload;
  try {
    signals.emplace(main_io, SIGINT, SIGTERM);
    reload.emplace(main_io, SIGHUP);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed to listen for shutdown signal: {}\n", e.what());
    exit_code = 2;
    return Status{};
  }
  // Before any "listening" line: a client that sees one may interrupt at once. Whatever came
  // during start-up is delivered now, to asio's handler.
  const sigset_t handled = handled_signals();
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  const rlim_t descriptors = raise_open_file_limit();
  const unsigned workers = worker_count(descriptors);
  ServerConfig bounded = config;
  apply_descriptor_limit(bounded, descriptors);
  auto context = make_server_context(std::move(bounded));
  // The first whole read of the store is most of the start-up. It runs on a thread of its own
  // while this one binds the sockets and makes the loops' socket states below, and the loops start
  // once it is done. Should a worker read first, or a writer hold the store locked, the read is
  // made as before, by the first worker that reads. A large table's change journal, if missing,
  // is made on that thread after the read, while the loops serve.
  std::latch first_read_started(1);
  std::latch first_read_done(1);
  std::jthread first_read([store = context->store, &first_read_started, &first_read_done] {
    StoreReader reader(store);
    reader.defer_journal();
    first_read_started.count_down();
    (void)reader.current(std::chrono::milliseconds(0));
    first_read_done.count_down();
    if (auto made = reader.finish_journal(); !made)
      log::debug(log::kDb, "Zone store change journal not made: {}", made.error().display());
  });
  first_read_started.wait();
  const auto connections =
      TcpConnections::make(context->config.tcp_max_clients, context->config.tcp_max_per_client);
  // Before any "listening" line: changes a client makes once it sees one must count as changes.
  auto transfers =
      std::make_unique<xfr::TransferService>(context->store, context->config, context->dnssec_keys);
  transfers->start();
  auto listeners = bind_listeners(config, workers);
  if (!listeners) return fail(std::move(listeners.error()));
  // Every listener is bound before any "listening" line, any loop or readiness: a port in use
  // ends the start-up before anything is served.
  auto metrics_server = start_metrics(context, connections);
  if (!metrics_server) return fail(std::move(metrics_server.error()));
  announce_listeners(config);

  signals->async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    log::info(log::kLifecycle, "Shutdown signal received");
    log::info(log::kLifecycle, "Initiating graceful shutdown...");
    notify_stopping();
    main_io.stop();
  });
  // Each loop's share of the connection total and half as much again (the kernel spreads
  // connections over the loops unevenly), enough for a burst of some thousands of connections.
  const std::size_t share = context->config.tcp_max_clients / workers;
  const std::size_t socket_states = std::min<std::size_t>(1024, share + share / 2);
  std::vector<std::unique_ptr<Worker>> pool;
  pool.reserve(workers);
  WorkerSet set;
  for (unsigned i = 0; i < workers; ++i) {
    const int udp_fd = std::exchange(listeners->udp[i], -1);
    const int tcp_fd = ::dup(listeners->tcp);
    if (tcp_fd < 0) {
      ::close(udp_fd);
      return fail(DnsError::io(std::error_code(errno, std::system_category())));
    }
    pool.push_back(std::make_unique<Worker>(context, udp_fd, tcp_fd, &set, connections));
    // Made here, on this thread and before any loop serves: apart from the memory the loops'
    // connections take, and never competing with them for descriptors. A stop signal cuts it
    // short.
    preallocate_socket_states(pool.back()->io, socket_states, [&main_io] {
      main_io.poll();
      return main_io.stopped();
    });
    set.add(*pool.back());
    pool.back()->transfers = transfers.get();
    start_in(pool.back()->io, run_udp_server(*pool.back()));
    start_in(pool.back()->io, run_tcp_server(*pool.back()));
  }

  asio::co_spawn(main_io, cleanup_task(CACHE), asio::detached);
  on_reload(*reload, *context);

  first_read_done.wait();
  // Each worker takes that read as its own now, as it would have in its constructor: a worker
  // that has read once answers from its snapshot while a writer holds the store locked without
  // having committed since.
  for (auto& w : pool) {
    (void)w->resolver.snapshot();
    w->resolver.new_batch();
  }
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (auto& w : pool) threads.emplace_back([io = &w->io] { io->run(); });
  // Both sockets listen, and every loop runs or is about to: what arrives now is answered.
  notify_ready();
  main_io.run();

  // Queries still in flight are abandoned without a reply.
  for (auto& w : pool) w->io.stop();
  for (auto& t : threads) t.join();
  // Store reads still waiting complete on the loops, so those go last.
  context->store_waits->stop();
  // Transfers being built hold the loops' coroutines, so they go before the loops.
  transfers.reset();
  metrics_server->reset();
  pool.clear();
  return Status{};
}

}  // namespace

int run_server() {
  const sigset_t handled = handled_signals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  log::init_from_env();
  log::info(log::kLifecycle, "{} starting", version_text());
  int exit_code = 0;
  auto status = [&]() -> Status {
    auto config = ServerConfig::from_env();
    if (!config) return fail(std::move(config.error()));
    if (auto db = init_db(config->db_path, config->default_domain, config->default_ip); !db) {
      log::error(log::kDb, "Zone database {} could not be opened: {}", config->db_path,
                 describe_db_failure(config->db_path, db.error()));
      return db;
    }
    // Without the journal (a file the server may not write) every commit is read whole. A large
    // file's journal is made once its first read serves.
    if (auto journal = journal_waits_for_first_read(config->db_path)
                           ? Status{}
                           : install_journal(config->db_path);
        !journal) {
      log::debug(log::kDb, "Zone store change journal not made: {}", journal.error().display());
    }
    return serve(*config, exit_code);
  }();
  // Every thread but the log writer has ended and every socket is closed.
  if (status && exit_code == 0) log::info(log::kLifecycle, "Server stopped");
  log::shutdown();
  if (!status) {
    fmt::print(stderr, "Error: {}\n", status.error().debug());
    return 1;
  }
  return exit_code;
}

}  // namespace orvik
