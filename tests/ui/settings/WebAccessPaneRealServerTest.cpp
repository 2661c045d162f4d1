// The Web Server pane over the real web server, its listeners on 127.0.0.1: a listener refused for
// want of a password starts once the pane saves one, and the pane follows the server's notices.
#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <memory>
#include <string>

#include "platform/SerialQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "support/DriveManualExecutor.h"
#include "support/FreeLoopbackPort.h"
#include "support/RawTcpClient.h"
#include "ui/settings/WebAccessSettingsModel.h"
#include "ui/settings/WebPaneTestSupport.h"
#include "web/server/WebServer.h"
#include "web/server/WebServerListener.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Model = WebAccessSettingsModel;

// Does nothing on either call, so the server can run with an advertiser and no service is
// announced.
struct SilentAdvertiser final : platform::ServiceAdvertiser {
  void publish(const std::string&, const std::string&, const std::string&, std::uint16_t) override {}
  void withdraw() override {}
};

// Runs a real WebServer on executors that the test drives by hand, so server and pane jobs advance
// only while a drive helper or runUntilIdle is running. The server keeps pointers to the
// advertiser and the listener queue, which are declared before it and so outlive it.
class WebAccessPaneRealServerTest : public testing::Test, protected testing_support::WebPaneWorld {
 protected:
  WebAccessPaneRealServerTest() {
    loopbackPort = testing_support::freeLoopbackPort();
    browserPort = testing_support::freeLoopbackPort();
    WebServer::Options options;
    options.passwordStore = &passwords;
    options.defaults = &defaults;
    options.clock = &clock;
    options.notificationCenter = &center;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor = manual.executor();
    options.appVersion = AppVersionInfo("1.2", "45");
    options.listenerFactory = tcpWebServerListenerFactory(asio::ip::make_address("127.0.0.1"), clock);
    // First and last are the same, so the local API has a single port to choose and the expected
    // status text can name it.
    options.localPortFirst = loopbackPort;
    options.localPortLast = loopbackPort;
    options.restartJitter = [] { return 0.0; };
    options.serviceAdvertiser = &advertiser;
    options.mainQueue = &main;
    options.listenerQueue = &listenerQueue;
    options.requestExecutor = manual.executor();
    server = std::make_unique<WebServer>(std::move(options));
    // Both callbacks look up the server when they are called, so the model must not use them once
    // the server is gone.
    services.webServerStatus = [this] { return server->status(); };
    services.applyWebServerConfig = [this] { return server->applyCurrentConfig(); };
  }
  ~WebAccessPaneRealServerTest() override {
    // The order matters. The model goes first because its services reach into the server. Stopping
    // needs the executor driven to its end before the server is destroyed, and the last run clears
    // remaining jobs while the queue and the base class still exist.
    model.reset();
    testing_support::driveToEnd(manual, manual.executor(), server->stop());
    server.reset();
    manual.runUntilIdle();
  }

  bool driveUntil(const std::function<bool()>& done) { return testing_support::driveUntil(manual, done); }

  std::uint16_t loopbackPort = 0;
  std::uint16_t browserPort = 0;
  SilentAdvertiser advertiser;
  platform::SerialQueue listenerQueue{std::string(WebServer::kListenerQueueLabel), manual};
  std::unique_ptr<WebServer> server;
  std::unique_ptr<Model> model;
};

TEST_F(WebAccessPaneRealServerTest, SavingThePasswordStartsTheRefusedListenerOnTheStoredPort) {
  ASSERT_NE(loopbackPort, 0);
  ASSERT_NE(browserPort, 0);
  defaults.setBool(Model::kEnabledKey, true);
  defaults.setInteger(Model::kPortKey, browserPort);
  model = makeModel();
  // Both view calls share one main queue job, so no other job of that queue can run between
  // loading and appearing.
  main.post([&] {
    model->viewDidLoad();
    model->viewWillAppear();
  });
  // The pane is enabled and has a port but no password, so the browser listener is refused. The
  // local API is independent of that and must still come up, as the next wait checks.
  ASSERT_TRUE(driveUntil([&] { return model->state().statusText == "Error\nServer password is not set."; }))
      << model->state().statusText;
  ASSERT_TRUE(driveUntil([&] {
    return model->state().mcpStatusText.ends_with(
        "\nLocal API running on 127.0.0.1:" + std::to_string(loopbackPort) + ".");
  })) << model->state().mcpStatusText;
  EXPECT_EQ(model->state().urlsText, "");
  EXPECT_FALSE(model->state().openEnabled);

  // Nothing below logs in with this text, so the treatment of the surrounding spaces is not
  // covered here.
  passwordText = "  pw  ";
  // Saving is the only action taken. The enabled flag and port stored earlier must be enough for
  // the server to start the refused listener, with no second toggle.
  main.post([&] { model->savePassword(); });
  const std::string running = "Running on port " + std::to_string(browserPort);
  ASSERT_TRUE(driveUntil([&] { return model->state().statusText == running; })) << model->state().statusText;
  EXPECT_TRUE(
      model->state().urlsText.starts_with("http://127.0.0.1:" + std::to_string(browserPort) + "/\n") ||
      model->state().urlsText == "http://127.0.0.1:" + std::to_string(browserPort) + "/")
      << model->state().urlsText;
  EXPECT_EQ(model->state().passwordStatus, "Password is set.");
  EXPECT_TRUE(model->state().openEnabled);

  // The listener the pane shows answers.
  testing_support::RawTcpClient client("127.0.0.1", browserPort);
  client.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The wait ends when the connection closes, so the test depends on the server closing it after
  // the reply, although HTTP/1.1 connections persist by default. Only the start of the status line
  // is checked, so any status code passes.
  ASSERT_TRUE(driveUntil([&] { return client.closed(); }));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 ")) << client.received();

  // Switching it off through the pane stops it, and the status follows.
  main.post([&] { model->toggleEnabled(false); });
  ASSERT_TRUE(driveUntil([&] { return model->state().statusText == "Stopped"; }))
      << model->state().statusText;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
