// Readiness and stopping as systemd's Type=notify expects them (sd_notify(3)); nothing happens
// when NOTIFY_SOCKET is unset.
#pragma once

namespace orvik {

void notify_ready();
void notify_stopping();

}  // namespace orvik
