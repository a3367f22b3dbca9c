#include <span>

#include "engine/cli.hpp"
#include "engine/server.hpp"
#include "tools/records_tool.hpp"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  const auto what = orvik::cli::action(args);
  if (what == orvik::cli::Action::Serve) return orvik::run_server();
  // check, import and export: every argument after the program's name.
  if (what == orvik::cli::Action::RecordsTool)
    return orvik::tools::run_records_tool(args.subspan(1));
  return orvik::cli::run_without_serving(what, args);
}
