// Joining hand-written byte pieces into one message.
#pragma once

#include <initializer_list>

#include "utils/wire.hpp"

namespace orvik::test {

inline Message cat(std::initializer_list<Message> parts) {
  Message out;
  for (const Message& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orvik::test
