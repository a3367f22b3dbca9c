// Start-up, the three-way wait and shutdown.
#pragma once

namespace orvik {

// Runs the server until SIGINT (0) or a start-up or bind failure (1).
[[nodiscard]] int run_server();

}  // namespace orvik
