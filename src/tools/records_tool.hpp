// The records tools, subcommands of the server's binary: `check` reads the table as the server
// would and prints what is wrong with it, `import` loads a master file into it, `export` writes a
// zone of it as a master file. They read the database the server would (DNS_DB_PATH, or --db),
// with the server's own record parser and type table, and never open a socket.
#pragma once

#include <span>
#include <string_view>

namespace orvik::tools {

// The subcommand names run_records_tool takes.
[[nodiscard]] bool is_records_tool(std::string_view command) noexcept;

// `args[0]` is the subcommand, the rest its arguments. The process's exit status: 0 done (for
// check: nothing found), 1 refused (check: something found), 2 a bad command line or a table
// that cannot be read.
[[nodiscard]] int run_records_tool(std::span<char* const> args);

// The usage lines of the subcommands, one each.
[[nodiscard]] std::string_view records_tool_usage() noexcept;

}  // namespace orvik::tools
