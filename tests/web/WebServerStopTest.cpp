// The web server stopped while its work is in flight, in process, over the world the browser suite's
// WebTestServer serves (WebTestServerStack): real sockets on 127.0.0.1, a real library file, the
// scripted chat engine, whose answers, reload grace and keep-alive run on the test's manual
// executor in virtual time. Once the stack has stopped, nothing of it runs on, and nothing is
// written into its folder any more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"
#include "web/WebTestServerFixture.h"
#include "web/WebTestServerStack.h"
#include "web/chat/WebChatSessionHandlers.h"
#include "web/server/WebServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::RawTcpClient;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "stop-test password";
constexpr const char* kAuthFailuresKey = "analytics_web_access_auth_failures_total";

struct Answer {
  int status = 0;
  std::string body;
};

class WebServerStop : public testing::Test {
 protected:
  WebServerStop() : mainLoop_([this] { mainQueue.run(); }) {}
  ~WebServerStop() override {
    stack.reset();
    mainQueue.stop();
    mainLoop_.join();
  }

  void start() {
    testing_support::WebTestServerStack::Options options;
    options.root = root;
    options.password = std::string(kPassword);
    options.mainQueue = &mainQueue;
    options.keychain = &keychain;
    options.manual = &manual;
    options.clock = &clock;
    stack = std::make_unique<testing_support::WebTestServerStack>(std::move(options));
  }

  std::string fixture(std::string_view name) const {
    for (const auto& [announced, value] : stack->world().announced()) {
      if (announced == name) return value;
    }
    ADD_FAILURE() << "the fixture announced no " << name;
    return {};
  }

  static std::string head(const std::string& method, const std::string& target, const std::string& token,
                          std::size_t bodyLength) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n";
    }
    return text + "\r\n";
  }

  // One request on a connection of its own, answered whole; the manual executor runs meanwhile.
  Answer exchange(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& token = {}) {
    RawTcpClient client("127.0.0.1", stack->port());
    client.send(head(method, target, token, body.size()) + body);
    EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return client.closed(); })) << target;
    const std::string received = client.received();
    Answer answer;
    if (received.size() > 12) answer.status = std::stoi(received.substr(9, 3));
    const auto bodyStart = received.find("\r\n\r\n");
    if (bodyStart != std::string::npos) answer.body = received.substr(bodyStart + 4);
    return answer;
  }

  std::string logIn() {
    const Answer answer = exchange("POST", "/api/auth/login", json{{"password", kPassword}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false).value("token", std::string());
  }

  std::unique_ptr<RawTcpClient> openStream(std::int64_t sessionId, const std::string& token) {
    auto client = std::make_unique<RawTcpClient>("127.0.0.1", stack->port());
    client->send(head("GET", "/api/chat/sessions/" + std::to_string(sessionId) + "/stream", token, 0));
    return client;
  }

  bool driveUntilReceived(const RawTcpClient& client, std::string_view text) {
    testing_support::driveUntil(manual, [&] { return client.receivedOrClosed(text); });
    return client.received().find(text) != std::string::npos;
  }

  testing_support::TempDir home;
  const std::filesystem::path root = home / "server";
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
  platform::MainQueue mainQueue;
  platform::InMemoryKeychain keychain;
  std::unique_ptr<testing_support::WebTestServerStack> stack;

 private:
  std::thread mainLoop_;
};

TEST_F(WebServerStop, MidAnswerAfterAReloadAndWithAClipUnderWayNothingItStartedRunsOn) {
  start();
  const std::string token = logIn();
  const Answer created = exchange("POST", "/api/chat/sessions", "{}", token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::int64_t session = json::parse(created.body).value("sessionId", std::int64_t{0});
  const std::string messages = "/api/chat/sessions/" + std::to_string(session) + "/messages?stream=1";

  auto page = openStream(session, token);
  ASSERT_TRUE(driveUntilReceived(*page, "event: state")) << page->received();
  const Answer sent =
      exchange("POST", messages, json{{"text", "What is on the reading list?"}}.dump(), token);
  ASSERT_EQ(sent.status, 202) << sent.body;
  // The answer's pieces come at 0.6 s steps of its script: virtual time moves until the first ones
  // are in the stream, and no further.
  for (int step = 0; step < 100 && page->received().find("event: delta") == std::string::npos; ++step) {
    clock.advance(100ms);
    testing_support::driveUntil(
        manual, [&] { return page->receivedOrClosed("event: delta"); }, 50ms);
  }
  ASSERT_TRUE(driveUntilReceived(*page, fixture("CHAT_LIVE_FIRST_PIECE"))) << page->received();
  ASSERT_EQ(page->received().find("event: done"), std::string::npos);

  // A reload: the page goes and is back within the grace, and the answer so far is replayed.
  page.reset();
  auto reloaded = openStream(session, token);
  ASSERT_TRUE(driveUntilReceived(*reloaded, fixture("CHAT_LIVE_FIRST_PIECE"))) << reloaded->received();
  // A clip whose page the fixture holds back until the end.
  const Answer clip = exchange("POST", "/api/clip", json{{"url", fixture("CLIP_URL")}}.dump(), token);
  ASSERT_EQ(clip.status, 202) << clip.body;

  stack->stop();
  // The stream was closed by the stop, and the clip, whose page was let go, saved before the end.
  EXPECT_TRUE(reloaded->waitUntilClosed(5s)) << reloaded->received();
  EXPECT_FALSE(testing_support::sortedEntryNames(root / "WebClips").empty());
  // Nothing waits on: not the reload's grace, nor the stream's keep-alive, nor the answer's next
  // piece. Were one still waiting, it would reach what the stack took down once it is due.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(WebChatSessionHandlers::kLeftSessionGrace + WebServer::kSSEKeepAliveInterval + 5s);
}

TEST_F(WebServerStop, TheSettingsALastRequestChangedAreWrittenAtTheEndAndNothingLandsAfterIt) {
  start();
  // Every request counts itself in the settings, a refused one as a failure too; the write waits
  // out the store's delay.
  ASSERT_EQ(exchange("GET", "/api/auth/check").status, 401);
  ASSERT_EQ(stack->defaults().integer(kAuthFailuresKey), 1);
  const std::filesystem::path file = root / "config" / "Quorvel" / "settings.json";

  stack->stop();
  std::ifstream in(file);
  std::stringstream written;
  written << in.rdbuf();
  const json settings = json::parse(written.str(), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << file;
  EXPECT_EQ(settings.value(kAuthFailuresKey, 0), 1);

  // The program removes its folder now; the moment the delayed write was due comes after.
  std::filesystem::remove_all(root);
  clock.advance(platform::UserDefaults::kWriteDelay * 4);
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
