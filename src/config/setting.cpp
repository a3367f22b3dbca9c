#include "config/setting.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace orvik {

std::string quoted(std::string_view piece) {
  return fmt::format("\"{}\"", piece);
}

std::string setting_line(std::string_view name, std::string_view value, std::string_view why) {
  return fmt::format("{}=\"{}\": {}", name, value, why);
}

DnsError invalid_setting(std::string_view name, std::string_view value, std::string_view why,
                         std::string_view final_text) {
  log::error(log::kConfig, "{}", setting_line(name, value, why));
  return DnsError::config(final_text.empty() ? fmt::format("Invalid {}", name)
                                             : std::string(final_text));
}

void setting_not_as_written(std::string_view name, std::string_view value, std::string_view why) {
  log::warn(log::kConfig, "{}", setting_line(name, value, why));
}

}  // namespace orvik
