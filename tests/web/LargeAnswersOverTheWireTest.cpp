// Large originals from the real server over TCP, its browser listener on 127.0.0.1 over a real
// library and real files, with a write deadline shortened through the server's options and the
// clock in virtual time: an original read slowly for many deadlines comes whole while one whose
// reader stops is ended a deadline after it; slow readers of a large original hold little memory,
// and when they fill the listener a login is answered in the place of the slowest.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "support/ResidentMemory.h"
#include "web/WebContentWorld.h"
#include "web/server/WebServerListener.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::driveUntil;
using testing_support::RawTcpClient;
using Clients = std::vector<std::unique_ptr<RawTcpClient>>;

constexpr std::chrono::milliseconds kWriteDeadline{2000};

class LargeAnswersOverTheWireTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  LargeAnswersOverTheWireTest() : WebContentWorld(kWriteDeadline) {
    addStandardSources();
    std::filesystem::create_directories(folder);
    exec(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(6, 'folder', '" +
        folder.string() + "', 'A', 'Documents', 1, 0);");
    // Larger than the kernel's buffers on both ends, so the server is still sending it all along;
    // bytes that do not repeat, so a piece out of place shows.
    for (int i = 0; original.size() < (6 << 20); ++i) original += std::to_string(i) + ",";
    std::ofstream(folder / "scan.pdf", std::ios::binary) << original;
    itemId = addItem(6, "scan", newYork("2024-05-01 10:00"), "Scan", "text",
                     nlohmann::json{{"filepath", (folder / "scan.pdf").string()}});
    port = startBrowserListener();
    request = "GET /original/" + std::to_string(itemId) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(WebServer::sessionCookieName) + "=" +
              loggedInToken(address("127.0.0.1")) + "\r\n\r\n";
  }

  // A client that reads only when the test tells it to, from the address given.
  std::unique_ptr<RawTcpClient> holdingClient(const std::string& from = "127.0.0.1") {
    auto client = std::make_unique<RawTcpClient>("127.0.0.1", port, /*readsAnswers=*/false, from);
    client->send(request);
    return client;
  }

  std::filesystem::path folder = dir / "documents";
  std::string original;
  std::int64_t itemId = 0;
  std::uint16_t port = 0;
  std::string request;
};

TEST_F(LargeAnswersOverTheWireTest, AnOriginalReadSlowlyComesWholeAndOneWhoseReaderStopsIsEnded) {
  // Each round takes a little, waits until more has come (the server saw the window open), then a
  // third of the deadline passes.
  auto slow = holdingClient();
  std::chrono::nanoseconds elapsed{0};
  while (!slow->closed()) {
    ASSERT_TRUE(driveUntil(manual, [&] { return slow->hasArrivals(); }));
    slow->takeSome(16384);
    ASSERT_TRUE(driveUntil(manual, [&] { return slow->hasArrivals(); }));
    clock.advance(kWriteDeadline / 3);
    elapsed += kWriteDeadline / 3;
  }
  EXPECT_GT(elapsed, 20 * kWriteDeadline);
  const std::string received = slow->received();
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, 300);
  EXPECT_NE(received.find("\r\nContent-Length: " + std::to_string(original.size()) + "\r\n"),
            std::string::npos);
  const std::size_t head = received.find("\r\n\r\n");
  EXPECT_TRUE(received.compare(head + 4, std::string::npos, original) == 0)
      << received.size() - head - 4 << " body bytes of " << original.size();

  // A reader that stops: the first check finds what it took before, the next, a whole deadline
  // later with nothing taken, ends the connection with the answer cut.
  auto stopped = holdingClient();
  ASSERT_TRUE(driveUntil(manual, [&] { return stopped->serverIsHeldByWindow(); }));
  clock.advance(kWriteDeadline);
  clock.advance(kWriteDeadline - 1ms);
  manual.runUntilIdle();
  EXPECT_FALSE(stopped->serverEnded()) << "ended before a whole deadline without a byte";
  clock.advance(1ms);
  // Reset: what the kernel held for it is dropped, and the client sees its answer cut.
  ASSERT_TRUE(driveUntil(manual, [&] { return stopped->serverEnded(); }));
  while (!stopped->closed()) stopped->takeSome(1 << 20);
  EXPECT_LT(stopped->received().size(), original.size());
}

TEST_F(LargeAnswersOverTheWireTest, SlowReadersHoldLittleMemoryAndALoginTakesTheSlowestOnesPlace) {
  const std::size_t before = testing_support::memoryInUseKiB();
  std::size_t peak = before;
  const auto measured = [&](Clients& clients) {
    return driveUntil(manual, [&] {
      peak = std::max(peak, testing_support::memoryInUseKiB());
      return std::all_of(clients.begin(), clients.end(),
                         [](auto& client) { return client->serverIsHeldByWindow(); });
    });
  };
  // 64 from four addresses, then as many more: the listener is full of readers that take
  // nothing, with their answers under way.
  Clients readers;
  for (int i = 0; i < 64; ++i) readers.push_back(holdingClient("127.0.0." + std::to_string(10 + i % 4)));
  ASSERT_TRUE(measured(readers));
  // A server that held each answer whole would hold 64 times 6 MiB.
  EXPECT_LT(peak - before, std::size_t{64} << 10) << "KiB more at the peak for 64 slow readers";
  ASSERT_EQ(kWebServerMaxOpenConnections, 2 * readers.size());
  for (int i = 0; i < 64; ++i) readers.push_back(holdingClient("127.0.0." + std::to_string(10 + i % 4)));
  ASSERT_TRUE(measured(readers));

  // A second later they are slow readers: a login from a new address is answered in the place of
  // one of them, which is reset; the login page after it takes the room the login left.
  clock.advance(1s);
  const std::string login = R"({"password":"correct horse"})";
  const std::string answer = exchange(port,
                                      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                      "application/json\r\nContent-Length: " +
                                          std::to_string(login.size()) + "\r\n\r\n" + login,
                                      "127.0.0.99");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const std::string page = exchange(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.98");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  manual.runUntilIdle();
  const auto ended =
      std::count_if(readers.begin(), readers.end(), [](auto& client) { return client->serverEnded(); });
  EXPECT_EQ(ended, 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
