// Cost of one Info line on the path every query takes, with standard error on /dev/null.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "handlers/query.hpp"
#include "log/log.hpp"

namespace {

// Runs before the benchmarks so that every thread logs through the default writer to fd 2.
const bool kReady = [] {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  orvik::log::init("info", orvik::log::Style::Never);
  return true;
}();

// CPU time of every thread of the process, the writer's included.
double process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// "CPU" is the logging threads' own time per line; process_cpu_ns adds the writer's share.
void BM_InfoLine(benchmark::State& state) {
  const std::string name = "www.server.example";
  const double cpu_before = state.thread_index() == 0 ? process_cpu_ns() : 0;
  for (auto _ : state) {
    orvik::log::info(orvik::log::kHandlers, "Processing query for domain: {}", name);
  }
  // The writer keeps up unless it holds producers back, which the loop above would include.
  orvik::log::flush();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread's loop has ended here, and the flush waited for the writer.
    const auto lines = static_cast<double>(state.iterations()) * state.threads();
    state.counters["process_cpu_ns"] = (process_cpu_ns() - cpu_before) / lines;
  }
}
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(8)->UseRealTime();

// The line every query logs, as the front ends write it: name, type, transport and client.
void BM_QueryLine(benchmark::State& state) {
  const std::string name = "www.server.example";
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(40000);
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const double cpu_before = state.thread_index() == 0 ? process_cpu_ns() : 0;
  for (auto _ : state) {
    if (orvik::log::enabled(orvik::log::kHandlers, orvik::log::Level::Info)) {
      orvik::handlers::FieldsRoom room;
      orvik::log::write_named(
          orvik::log::kHandlers, orvik::log::Level::Info, "Processing query for domain: ", name,
          orvik::handlers::query_fields(1, orvik::Transport::Udp,
                                        reinterpret_cast<const sockaddr*>(&client), room));
    }
  }
  orvik::log::flush();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto lines = static_cast<double>(state.iterations()) * state.threads();
    state.counters["process_cpu_ns"] = (process_cpu_ns() - cpu_before) / lines;
  }
}
BENCHMARK(BM_QueryLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredDebugLine(benchmark::State& state) {
  const std::string name = "www.server.example";
  for (auto _ : state) {
    orvik::log::debug(orvik::log::kHandlers, "UDP query for {} from {}", name, "127.0.0.1:5353");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredDebugLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
