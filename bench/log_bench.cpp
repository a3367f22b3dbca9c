// Cost of one Info line on the path every query takes, with standard error on /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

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

void BM_InfoLine(benchmark::State& state) {
  const std::string name = "www.server.example";
  for (auto _ : state) {
    orvik::log::info(orvik::log::kHandlers, "Processing query for domain: {}", name);
  }
  // The writer keeps up unless it holds producers back, which the loop above would include.
  orvik::log::flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredDebugLine(benchmark::State& state) {
  const std::string name = "www.server.example";
  for (auto _ : state) {
    orvik::log::debug(orvik::log::kHandlers, "UDP query for {} from {}", name, "127.0.0.1:5353");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredDebugLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
