/*
 * Takes the server from configuration to exit status. run_server builds an io_context, spawns
 * main_sequence on a strand and lends the calling thread to the worker pool. main_sequence loads
 * the configuration, opens the database, starts the cache clean-up, then waits for the first of
 * the interrupt signal, the UDP server or the TCP server to finish. Its completion handler stores
 * the Status and stops the context, which lets the workers join. What outlives the coroutines sits
 * in Shared, declared before the context.
 */
#include "main/server.hpp"

#include <fmt/core.h>
#include <sys/resource.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "db/zone_store.hpp"
#include "handlers/handlers.hpp"
#include "log/log.hpp"
#include "utils/async.hpp"

namespace orvik {

namespace {

// Errors come back as the first tuple element instead of being thrown, so a cancelled wait is an
// ordinary return.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kCleanupPeriod{300};

// Many concurrent TCP clients need many descriptors; the hard limit is ours to take.
void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The first pass runs at once. Deadlines are added to the previous deadline, not to the current
// time, so the time a pass takes does not shift the schedule; a pass longer than the period is
// followed by another without a pause.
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

asio::awaitable<Status> shutdown_wait(asio::signal_set& signals) {
  auto [ec, signo] = co_await signals.async_wait(kAwait);
  (void)signo;
  if (ec) co_return Status{};  // cancelled: another activity ended first
  log::info(log::kMain, "Shutdown signal received");
  co_return Status{};
}

// Kept apart from Status because run_server gives this failure its own message and exit status 2.
struct SignalFailure {
  std::string what;
};

// Outlives the io_context: the clean-up task's timer keeps a slot on the signal until the
// task's frame is destroyed, which may be during the io_context's own destruction.
struct Shared {
  asio::cancellation_signal stop_cleanup;
  std::optional<SignalFailure> signal_failure;
};

asio::awaitable<Status> main_sequence(Shared& shared) {
  auto config = ServerConfig::from_env();
  if (!config) co_return fail(std::move(config.error()));
  if (auto db = init_db(config->db_path, config->default_domain, config->default_ip); !db) {
    co_return db;
  }
  // Done before the front ends open sockets, so the raised limit applies from their first
  // connection.
  raise_open_file_limit();

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(new_strand(ex), cleanup_task(CACHE),
                 asio::bind_cancellation_slot(shared.stop_cleanup.slot(), asio::detached));

  std::optional<asio::signal_set> signals;
  // The constructor registers SIGINT and throws when it cannot. The failure goes into shared, and
  // the empty Status merely ends the sequence.
  try {
    signals.emplace(ex, SIGINT);
  } catch (const std::exception& e) {
    shared.signal_failure = SignalFailure{e.what()};
    co_return Status{};
  }

  using namespace asio::experimental::awaitable_operators;
  // The first to finish cancels the other two. A failed Status is still a normal completion here,
  // since nothing was thrown, so a bind error ends the wait too. The variant's index follows the
  // operand order: 0 is the signal.
  auto finished =
      co_await (shutdown_wait(*signals) || run_udp_server(*config) || run_tcp_server(*config));
  if (finished.index() == 0) {
    log::info(log::kMain, "Initiating graceful shutdown...");
    shared.stop_cleanup.emit(asio::cancellation_type::terminal);
    co_return Status{};
  }
  // A front end returns only when its socket could not be bound.
  co_return std::visit([](auto&& s) -> Status { return std::move(s); }, std::move(finished));
}

}  // namespace

int run_server() {
  log::init_from_env();

  Shared shared;
  std::optional<asio::io_context> ctx;
  try {
    ctx.emplace();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 2;
  }

  std::optional<Status> result;
  asio::co_spawn(
      asio::make_strand(*ctx), main_sequence(shared), [&](std::exception_ptr error, Status status) {
        // An exception that escaped main_sequence becomes an Io error, so it is reported like any
        // other failed Status.
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            status = fail(DnsError::io(std::make_error_code(std::errc::io_error), e.what()));
          }
        }
        result = std::move(status);
        // Abandon every query still in flight, without a reply.
        ctx->stop();
      });

  // hardware_concurrency may return 0, hence the floor of two. The calling thread is one of the
  // workers: with 8 cores, 7 threads are started here.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { ctx->run(); });
  ctx->run();
  for (auto& t : threads) t.join();
  // Must follow the joins: the context may not be destroyed while a thread is still inside run().
  ctx.reset();

  // Checked before result, which holds a successful Status in this case and would lead to exit
  // status 0.
  if (shared.signal_failure) {
    fmt::print(stderr, "Failed to listen for shutdown signal: {}\n", shared.signal_failure->what);
    return 2;
  }
  if (result && !*result) {
    fmt::print(stderr, "Error: {}\n", result->error().debug());
    return 1;
  }
  return 0;
}

}  // namespace orvik
