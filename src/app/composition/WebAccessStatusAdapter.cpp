/*
 * Narrows the web server's configuration and live status to what the web-access indicator shows.
 * Nothing is cached: settings() loads the stored configuration again at each call, and status()
 * awaits the server and hands its answer to browserStatus(), a plain copy that needs no running
 * server.
 */
#include "app/composition/WebAccessStatusAdapter.h"

#include <utility>

#include "web/server/WebServer.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

namespace quorvel {

WebAccessStatusAdapter::WebAccessStatusAdapter(WebServer& server, const platform::UserDefaults& defaults)
    : server_(server), defaults_(defaults) {}

WebAccessSettings WebAccessStatusAdapter::settings() const {
  const WebServerConfig config = WebServerConfig::load(defaults_);
  return WebAccessSettings{config.enabled, config.remoteAccessEnabled};
}

asio::awaitable<WebAccessServerStatus> WebAccessStatusAdapter::status() {
  auto reading = server_.status();
  const WebServerStatus status = co_await std::move(reading);
  co_return browserStatus(status);
}

WebAccessServerStatus WebAccessStatusAdapter::browserStatus(const WebServerStatus& status) {
  WebAccessServerStatus browser;
  // There is no default case: a state added to WebServerStatus needs its own case here, or
  // browser.state keeps its initial value.
  switch (status.state) {
    case WebServerStatus::State::stopped:
      browser.state = WebAccessServerStatus::State::stopped;
      break;
    case WebServerStatus::State::starting:
      browser.state = WebAccessServerStatus::State::starting;
      break;
    case WebServerStatus::State::running:
      browser.state = WebAccessServerStatus::State::running;
      break;
    case WebServerStatus::State::failed:
      browser.state = WebAccessServerStatus::State::failed;
      break;
  }
  browser.tailscaleIPv4Addresses = status.tailscaleIPv4Addresses;
  browser.lastError = status.lastError;
  return browser;
}

}  // namespace quorvel
