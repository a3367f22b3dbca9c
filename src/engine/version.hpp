// What build this is: the project's version and the commit it was built from.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// The project's version, e.g. "0.9.0".
[[nodiscard]] std::string_view version() noexcept;
// The short hash of the commit the build comes from; empty when not built from a checkout.
[[nodiscard]] std::string_view commit() noexcept;
// Where `cmake --install` puts the README.
[[nodiscard]] std::string_view doc_dir() noexcept;
// "orvik_dns_server 0.9.0 (commit abc1234)", or without the parenthesis when the commit is not
// known.
[[nodiscard]] std::string version_text();

}  // namespace orvik
