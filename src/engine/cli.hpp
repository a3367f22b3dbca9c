// The command line: with no arguments the binary serves; --help, --version and the records
// subcommands do their work and exit without opening a socket or creating a file.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvik::cli {

enum class Action { Serve, Help, Version, RecordsTool, Unknown };

// What `args` (argv, the program's name first) asks for.
[[nodiscard]] Action action(std::span<char* const> args) noexcept;

// One environment variable the server reads.
struct Setting {
  std::string_view name;
  std::string_view default_text;
  std::string_view meaning;
};
[[nodiscard]] std::span<const Setting> settings() noexcept;

// The --help text: synopsis, options, subcommands, every setting with its default, and where
// the documentation is.
[[nodiscard]] std::string usage();

// Runs what `args` asks for other than serving and gives the exit status: 0 for --help and
// --version (printed to standard output), 2 for anything unknown (usage to standard error).
[[nodiscard]] int run_without_serving(Action what, std::span<char* const> args);

}  // namespace orvik::cli
