#include "engine/version.hpp"

#include <fmt/format.h>

#include "engine/build_version.hpp"

namespace orvik {

std::string_view version() noexcept {
  return ORVIK_VERSION;
}

std::string_view commit() noexcept {
  return ORVIK_COMMIT;
}

std::string_view doc_dir() noexcept {
  return ORVIK_DOC_DIR;
}

std::string version_text() {
  if (commit().empty()) return fmt::format("orvik_dns_server {}", version());
  return fmt::format("orvik_dns_server {} (commit {})", version(), commit());
}

}  // namespace orvik
