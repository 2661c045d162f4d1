// A stand-in for the analytics service: a real HTTP server on 127.0.0.1 that keeps the body of
// every request to "/track" in arrival order and answers with the status the test chose, and a
// way to run the test's manual executor until a number of bodies has arrived.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/BackendServicesConfig.h"
#include "platform/ManualExecutor.h"
#include "support/DriveManualExecutor.h"
#include "support/LocalHttpServer.h"

namespace quorvel::testing_support {

class TelemetryCollector {
 public:
  TelemetryCollector() {
    server_.routes().Post("/track", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false));
      response.status = status_;
    });
  }

  std::string baseURL() const { return server_.url(""); }
  BackendServicesConfig::AnalyticsEndpoint endpoint() const { return {{"cid", "csecret"}, baseURL()}; }

  void answerWith(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::vector<nlohmann::json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  // The header fields of the request at that place, less what the server itself files there.
  std::map<std::string, std::string> headersOf(std::size_t index) const {
    const std::vector<LocalHttpServer::Received> received = server_.received();
    std::map<std::string, std::string> headers;
    if (index >= received.size()) return headers;
    for (const auto& [name, value] : received[index].headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      headers[name] = value;
    }
    return headers;
  }
  std::vector<LocalHttpServer::Received> received() const { return server_.received(); }

  // Runs the executor until count bodies have arrived; false when they did not within the bound.
  bool driveUntilCount(platform::ManualExecutor& executor, std::size_t wanted) const {
    return driveUntil(executor, [&] { return count() >= wanted; });
  }

 private:
  LocalHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> bodies_;
  int status_ = 204;
};

}  // namespace quorvel::testing_support
