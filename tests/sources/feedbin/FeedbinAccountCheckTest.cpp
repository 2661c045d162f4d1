// Adding a Feedbin source checks the account with the real Feedbin client against a local server
// standing in for the API; the password ends up in the keychain and nowhere else.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/secrets/FeedbinCredentialsStore.h"
#include "platform/Coroutines.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/feedbin/FeedbinClient.h"
#include "support/LocalHttpServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Creation = SourcesCoordinator::FeedbinSourceCreation;

// Distinctive enough to be searched for in log lines and in the raw bytes of files.
constexpr const char* kCanary = "canary-7f3e-Pw";

// The encoded pair gives the password away as surely as plain text does, so the log is searched
// for this form too; the server compares the same value with the header it receives.
std::string basicOf(const std::string& email, const std::string& password) {
  const std::string pair = email + ":" + password;
  return platform::base64Encode(std::vector<std::uint8_t>(pair.begin(), pair.end()));
}

// Every regular file below the folder whose bytes hold the text.
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are, so databases and other non-text files are searched
    // as well.
    std::ifstream file(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// Puts the real client and credentials store behind the coordinator, with an in-memory keychain
// and a local server at the edges.
class FeedbinAccountCheckTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  FeedbinAccountCheckTest() {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO sets (id, name, created_at) VALUES ('S', 'Side', 1)", "test.setup");
    });
    server.routes().Get(
        "/v2/authentication.json", [](const httplib::Request& request, httplib::Response& response) {
          const bool accepted =
              request.get_header_value("Authorization") == "Basic " + basicOf("me@example.com", kCanary);
          response.status = accepted ? 200 : 401;
        });
    FeedbinClient::Options options;
    options.http = &http;
    // Must exist before makeCoordinator, whose callback hands over the raw pointer from
    // client.get().
    client = std::make_unique<FeedbinClient>(*Url::parse(server.url("/v2")), options);
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.feedbinAuthenticator = client.get();
      o.feedbinCredentials = &credentials;
    });
  }

  // Drives the coroutine to its end on the main executor and returns the result. A refusal arrives
  // in the result's error, and finished is set last, so created is filled by the time it is read.
  Creation create(const std::string& email, const std::string& password) {
    std::optional<Creation> created;
    bool finished = false;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      created = co_await coordinator->createFeedbinSource(email, password, FeedbinRefreshInterval::hourly);
      finished = true;
    });
    runUntilFinished(finished, "adding the Feedbin source");
    return *created;
  }

  testing_support::LocalHttpServer server;
  platform::HttpClient http;
  std::unique_ptr<FeedbinClient> client;
  platform::InMemoryKeychain keychain;
  FeedbinCredentialsStore credentials{keychain};
};

TEST_F(FeedbinAccountCheckTest, ARejectedPasswordAddsNothingAndAnAcceptedOneLivesOnlyInTheKeychain) {
  // Started before the first attempt, so the lines of both the refused and the accepted one are
  // searched.
  captureOutput();
  const Creation rejected = create("me@example.com", "wrong");
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(describeException(rejected.error), "Feedbin authorization failed.");
  EXPECT_EQ(keychain.itemCount(), 0u);

  // The server accepts only the address without spaces, so success shows that it was trimmed
  // before the request was sent.
  const Creation created = create(" me@example.com ", kCanary);
  ASSERT_FALSE(created.error) << describeException(created.error);
  EXPECT_EQ(created.sourceNamespace, "feedbin:me@example.com");
  // The keychain account is the source namespace with one more "feedbin:" in front.
  EXPECT_EQ(keychain.copyPassword("qiv.quorvel.feedbin", "feedbin:feedbin:me@example.com").data, kCanary);
  // One request for each attempt, the refused one included.
  EXPECT_EQ(server.receivedCount(), 2u);

  const std::vector<std::string> lines = output();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kCanary), std::string::npos) << line;
    EXPECT_EQ(line.find(basicOf("me@example.com", kCanary)), std::string::npos) << line;
  }
  // Releasing the coordinator and writing out the defaults come before the search, so that what
  // they leave on disk is covered by it.
  releaseCoordinator();
  db.defaults().synchronize();
  EXPECT_TRUE(filesHolding(db.dir().path(), kCanary).empty());
  EXPECT_TRUE(filesHolding(files.path(), kCanary).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
