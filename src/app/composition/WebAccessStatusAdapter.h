// The web server as the status bar's web-access indicator reads it: the stored settings through
// WebServerConfig and the browser listener's part of WebServer::status(). Main queue.
#pragma once

#include "ui/status/WebAccessStatusSource.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}  // namespace platform

class WebServer;
struct WebServerStatus;

class WebAccessStatusAdapter final : public WebAccessStatusSource {
 public:
  // Both outlive the adapter.
  WebAccessStatusAdapter(WebServer& server, const platform::UserDefaults& defaults);

  WebAccessSettings settings() const override;
  asio::awaitable<WebAccessServerStatus> status() override;

  // The indicator's part of a full status.
  static WebAccessServerStatus browserStatus(const WebServerStatus& status);

 private:
  WebServer& server_;
  const platform::UserDefaults& defaults_;
};

}  // namespace quorvel
