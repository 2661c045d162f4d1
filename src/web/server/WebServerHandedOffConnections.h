// The connection handlers the server has handed off, for stop() to close and wait out. Defined
// where the server is made and where it hands connections off.
#pragma once

#include <memory>
#include <vector>

#include "platform/InFlightWork.h"
#include "web/http/HTTPConnectionHandler.h"
#include "web/server/WebServer.h"

namespace quorvel {

struct WebServer::HandedOffConnections {
  // A token from the hand-off until the handler is gone, which is after its last request task
  // (the handler's request function holds it).
  platform::InFlightWork work;
  // On the listener queue only; expired ones are dropped as new ones come.
  std::vector<std::weak_ptr<HTTPConnectionHandler>> handlers;
};

}  // namespace quorvel
