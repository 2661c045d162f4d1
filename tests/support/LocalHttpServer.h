// A real HTTP server on 127.0.0.1 and a port of its own, for tests of the HTTP client and of what
// builds on it. Routes are cpp-httplib handlers; every request that reaches the server is recorded
// before it is routed. Given an httplib::SSLServer, it answers HTTPS.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quorvel::testing_support {

class LocalHttpServer {
 public:
  struct Received {
    std::string method;
    std::string path;  // with the query
    httplib::Headers headers;
  };

  explicit LocalHttpServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                           std::string scheme = "http")
      : owned_(std::move(server)), server_(*owned_), scheme_(std::move(scheme)) {
    // A client that hangs up on a streamed answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      received_.push_back({request.method, request.target, request.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the test server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LocalHttpServer() {
    server_.stop();
    thread_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& routes() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t receivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  std::unique_ptr<httplib::Server> owned_;
  httplib::Server& server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

}  // namespace quorvel::testing_support
