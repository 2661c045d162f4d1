// A web server for handler tests: its queue and its password checks on one manual executor, a
// manual clock, and the web password in an in-memory keychain. Requests are HTTPRequest values
// with a client address; no socket is involved.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include "core/net/IPAddress.h"
#include "platform/Bcrypt.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/ManualExecutor.h"
#include "support/DriveManualExecutor.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/http/HTTPRequest.h"
#include "web/server/WebServer.h"

namespace quorvel::testing_support {

// An operation started on the manual executor and what it ended with so far.
template <class T>
struct PendingResult {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool finished = false;
  platform::TaskHandle task;

  T get() const {
    if (!finished) throw std::logic_error("the operation did not finish");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return *value;
  }
};

class WebServerWorld {
 public:
  static constexpr std::string_view kPassword = "correct horse";

  WebServerWorld() { makeServer(manual.executor()); }
  ~WebServerWorld() { manual.runUntilIdle(); }

  // A new server whose password checks run on the given executor.
  void makeServer(asio::any_io_executor passwordCheckExecutor) {
    WebServer::Options options;
    options.passwordStore = &passwords;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor = std::move(passwordCheckExecutor);
    options.appVersion = AppVersionInfo("1.2", "45");
    server.reset();
    server = std::make_unique<WebServer>(std::move(options));
  }

  // The stored form of the password, at the cheapest cost so that logins stay quick.
  void storePassword(std::string_view password = kPassword) {
    const std::string entry =
        std::string(WebServerPasswordStore::kBcryptPrefix) + platform::Bcrypt::hash(password, 4);
    ASSERT_EQ(keychain.addPassword(WebServerPasswordStore::kKeychainService,
                                   WebServerPasswordStore::kPasswordAccount, entry),
              platform::kKeychainSuccess);
  }

  template <class T>
  std::shared_ptr<PendingResult<T>> start(asio::awaitable<T> operation) {
    auto pending = std::make_shared<PendingResult<T>>();
    auto body = [pending, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(operation);
          pending->value.emplace(true);
        } else {
          pending->value.emplace(co_await std::move(operation));
        }
      } catch (...) {
        pending->error = std::current_exception();
      }
      pending->finished = true;
    };
    pending->task = platform::coSpawn(manual.executor(), std::move(body));
    return pending;
  }

  // Runs the executor until nothing is ready; the operation must have ended by then.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto pending = start(std::move(operation));
    // Work the server hands to other threads (a keychain read, a password check) comes back to
    // the manual executor when it is done, however loaded the machine is.
    testing_support::driveUntil(manual, [&] { return pending->finished; });
    return pending->get();
  }

  static HTTPRequest loginRequest(std::string_view body) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/auth/login";
    request.body = std::string(body);
    return request;
  }
  static HTTPRequest passwordRequest(std::string_view password) {
    return loginRequest("{\"password\":\"" + std::string(password) + "\"}");
  }
  static HTTPRequest withHeaders(std::map<std::string, std::string> headers) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/";
    request.headers = std::move(headers);
    return request;
  }
  static IPAddress address(std::string_view text) { return IPAddress::parse(text).value(); }

  HTTPResponse login(std::string_view password, const IPAddress& from) {
    return run(server->handleLogin(passwordRequest(password), from));
  }
  // The token of a successful login.
  std::string loggedInToken(const IPAddress& from) {
    const HTTPResponse response = login(kPassword, from);
    EXPECT_EQ(response.statusCode, 200) << response.body;
    const auto answer = nlohmann::json::parse(response.body, nullptr, false);
    return answer.is_object() && answer.contains("token") ? answer["token"].get<std::string>()
                                                          : std::string();
  }
  bool valid(const std::string& token) { return run(server->validateSessionToken(token)); }

  // Moves the manual clock to the given time since the world began.
  void at(double seconds) {
    const auto target =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    ASSERT_GE(target, elapsed_);
    clock.advance(target - elapsed_);
    elapsed_ = target;
  }

  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
  platform::InMemoryKeychain keychain;
  WebServerPasswordStore passwords{keychain};
  std::unique_ptr<WebServer> server;

 private:
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace quorvel::testing_support
