#include "server/daemon/servicenotify.h"

#include <systemd/sd-daemon.h>

void ServiceNotify(const char* state) {
  // 0: NOTIFY_SOCKET stays set, for the program a restart executes.
  int ignored = sd_notify(0, state);
  (void)ignored;
}
