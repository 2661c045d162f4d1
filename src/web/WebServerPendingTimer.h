// One restart or time-out timer of the server's listeners. Its own header because both the
// listeners' code and the server's destructor need the whole type.
#pragma once

#include <memory>

#include "platform/Clock.h"
#include "web/WebServer.h"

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
