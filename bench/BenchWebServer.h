// The real web server for a benchmark: its browser listener on 127.0.0.1 and a free port, the
// program's content handlers over a bench library, the system clock and the program's queues, and
// the program's main queue on a thread of its own. The web server's benchmarks load it from their
// own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include <asio/ip/address.hpp>

#include "BenchDatabase.h"
#include "analytics/AnalyticsService.h"
#include "core/shell/AppVersionInfo.h"
#include "core/time/DateStringCache.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"
#include "support/FreeLoopbackPort.h"
#include "web/api/WebServerContentHandlers.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/server/WebServer.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

namespace quorvel::bench {

// The program's main queue on a thread of its own, installed before the library is made.
class BenchMainQueue {
 public:
  BenchMainQueue() {
    platform::MainQueue::setShared(queue_);
    loop_ = std::thread([this] { queue_.run(); });
  }
  ~BenchMainQueue() {
    queue_.stop();
    loop_.join();
  }
  BenchMainQueue(const BenchMainQueue&) = delete;
  BenchMainQueue& operator=(const BenchMainQueue&) = delete;
  platform::MainQueue& queue() { return queue_; }

 private:
  platform::MainQueue queue_;
  std::thread loop_;
};

class BenchWebServer {
 public:
  // The password goes into an in-memory keychain made the system's; the server runs once this
  // returns (its listener may still take a moment to accept).
  BenchWebServer(BenchDatabase& library, platform::MainQueue& mainQueue, std::string_view password)
      : analytics_(&library.defaults()) {
    platform::Keychain::installSystem(keychain_);
    WebServerPasswordStore::savePasswordToKeychain(password, keychain_);
    platform::UserDefaults& defaults = library.defaults();
    WebServer::Options options;
    options.passwordStore = &passwords_;
    options.defaults = &defaults;
    options.appVersion = AppVersionInfo("1.0", "1");
    options.browserBindAddress = asio::ip::make_address("127.0.0.1");
    options.serviceAdvertiser = advertiser_.get();
    options.mainQueue = &mainQueue;
    server_ = std::make_unique<WebServer>(std::move(options));
    WebServer::ContentSources sources;
    sources.database = &library.database();
    sources.dates = &dates_;
    sources.timeZoneId = "UTC";
    sources.localeId = "en_US";
    sources.mainQueue = &mainQueue;
    server_->setContentSources(std::move(sources));
    content_ = std::make_unique<WebServerContentHandlers>(*server_);
    WebServer::RouteTableSinks sinks;
    sinks.handlers = content_.get();
    sinks.analytics = &analytics_;
    server_->setRouteTableSinks(std::move(sinks));

    port_ = testing_support::freeLoopbackPort();
    defaults.setBool("webServerEnabled", true);
    defaults.setInteger("webServerPort", port_);
    testing_support::awaitResult(server_->apply(WebServerConfig::load(defaults), false));
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (testing_support::awaitResult(server_->status()).state == WebServerStatus::State::running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~BenchWebServer() {
    testing_support::awaitResult(server_->stop());
    server_.reset();
    content_.reset();
  }
  BenchWebServer(const BenchWebServer&) = delete;
  BenchWebServer& operator=(const BenchWebServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  platform::InMemoryKeychain keychain_;
  WebServerPasswordStore passwords_{keychain_};
  const DateStringCache dates_{"UTC", "en_US"};
  std::unique_ptr<platform::ServiceAdvertiser> advertiser_ = platform::ServiceAdvertiser::makeNoOp();
  AnalyticsService analytics_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<WebServerContentHandlers> content_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::bench
