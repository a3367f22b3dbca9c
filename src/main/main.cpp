/*
 * Runs the server and returns its exit status to the system.
 */
#include "engine/server.hpp"

int main() {
  return orvik::run_server();
}
