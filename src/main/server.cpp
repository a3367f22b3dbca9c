#include "main/server.hpp"

namespace orvik {

int run_server() {
  return 0;
}

}  // namespace orvik
