// Lines about settings an operator wrote: each names the variable, quotes its value and says
// what is wrong with it, in the one form every setting shares.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace orvik {

// A setting's value, or what is wrong with it in words: the bad piece quoted and the form
// expected, e.g. `"localhost" is not addr or addr/len`.
template <typename T>
using Parsed = std::expected<T, std::string>;

// The words of a Parsed failure.
[[nodiscard]] inline std::unexpected<std::string> wrong(std::string why) {
  return std::unexpected<std::string>(std::move(why));
}

// A piece of a value, quoted for such words.
[[nodiscard]] std::string quoted(std::string_view piece);

// `NAME="value": why`, as every line about a setting reads.
[[nodiscard]] std::string setting_line(std::string_view name, std::string_view value,
                                       std::string_view why);

// A value that stops start-up: logs that line at Error and gives the Config error that ends the
// start-up, "Invalid NAME" unless `final_text` is given.
[[nodiscard]] DnsError invalid_setting(std::string_view name, std::string_view value,
                                       std::string_view why, std::string_view final_text = {});

// A value used otherwise than as written: the same line at Warn.
void setting_not_as_written(std::string_view name, std::string_view value, std::string_view why);

// The forms settings take, as the lines above spell them.
inline constexpr std::string_view kSocketAddrForm = "a.b.c.d:port or [v6]:port";

}  // namespace orvik
