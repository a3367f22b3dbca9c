#include "engine/server.hpp"
#include "tools/records_tool.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && orvik::tools::is_records_tool(argv[1])) {
    return orvik::tools::run_records_tool({argv + 1, argv + argc});
  }
  return orvik::run_server();
}
