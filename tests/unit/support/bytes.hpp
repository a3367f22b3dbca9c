// Joining hand-written byte pieces into one message.
#pragma once

#include <initializer_list>
#include <string_view>

#include "utils/wire.hpp"

namespace orvik::test {

inline Message cat(std::initializer_list<Message> parts) {
  Message out;
  for (const Message& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A name in wire form, written by hand from dot-separated labels.
inline Message wire_name(std::string_view name) {
  Message out;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

}  // namespace orvik::test
