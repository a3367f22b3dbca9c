/*
 * Reports service state to systemd through sd_notify, ignoring the result.
 */
#include "engine/notify.hpp"

#include <systemd/sd-daemon.h>

namespace orvik {

void notify_ready() {
  (void)sd_notify(0, "READY=1");
}

void notify_stopping() {
  (void)sd_notify(0, "STOPPING=1");
}

}  // namespace orvik
