#include <cstdio>
#include <span>

#include "engine/cli.hpp"
#include "engine/server.hpp"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  const auto what = orvik::cli::action(args);
  if (what == orvik::cli::Action::Serve) return orvik::run_server();
  if (what == orvik::cli::Action::RecordsTool) {
    // check, import and export (argv[1]) go to the records tool, with every argument:
    //   return orvik::tools::run_records_tool(args);
    std::fprintf(stderr, "orvik_dns_server: %s is not available in this build\n", argv[1]);
    return 2;
  }
  return orvik::cli::run_without_serving(what, args);
}
