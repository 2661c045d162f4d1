// The server's one-shot timers (listener restarts, the loopback start limit). Defined where every
// file that makes or drops a server can see it: the server's constructor and destructor destroy
// the timers it holds, so the type must be complete there, not only in the lifecycle code.
#pragma once

#include <memory>

#include "platform/Clock.h"
#include "web/server/WebServer.h"

namespace quorvel {

struct WebServer::PendingTimer {
  std::unique_ptr<platform::Timer> timer;
  // Cleared when the timer is dropped: an expiry already on its way then does nothing.
  std::shared_ptr<bool> armed = std::make_shared<bool>(true);

  ~PendingTimer() {
    *armed = false;
    if (timer) timer->cancel();
  }
};

}  // namespace quorvel
