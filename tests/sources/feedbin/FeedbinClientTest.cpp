// The Feedbin client against a real HTTP server on 127.0.0.1 that answers as the Feedbin API would,
// a second server on another port as a foreign host, and a logger at the full level whose lines
// are captured.
#include "sources/feedbin/FeedbinClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/net/IPAddress.h"
#include "core/net/PublicFetchAddresses.h"
#include "platform/HttpClient.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"
#include "support/LocalHttpServer.h"
#include "support/OwnAddressListener.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::LocalHttpServer;
using Strings = std::vector<std::string>;
using Json = nlohmann::json;

constexpr const char* kAuthorization = "Basic bWVAZXhhbXBsZS5jb206czNjcmV0";

const FeedbinCredentials kCredentials{"me@example.com", "s3cret"};

// Entries {"id": first}, {"id": first + 1}, … as the API lists them.
std::string entriesJSON(std::int64_t first, std::int64_t count) {
  Json list = Json::array();
  for (std::int64_t id = first; id < first + count; ++id) list.push_back({{"id", id}});
  return list.dump();
}

std::vector<std::int64_t> idsOf(const std::vector<FeedbinEntry>& entries) {
  std::vector<std::int64_t> ids;
  for (const FeedbinEntry& entry : entries) ids.push_back(entry.id);
  return ids;
}

// The headers a request carried, less what the server itself files among them.
std::map<std::string, std::string> sentHeaders(const LocalHttpServer::Received& received) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : received.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    headers[name] = value;
  }
  return headers;
}

std::optional<std::string> authorizationOf(const LocalHttpServer::Received& received) {
  const auto found = received.headers.find("Authorization");
  if (found == received.headers.end()) return std::nullopt;
  return found->second;
}

class FeedbinClientTest : public ::testing::Test {
 protected:
  FeedbinClientTest() : settings(files / "settings.json") {
    settings.setString(LogManager::kLogLevelKey, "Full");
    logger = std::make_unique<LogManager>(settings);
  }

  FeedbinClient makeClient(std::chrono::milliseconds idle = FeedbinClient::kRequestIdleTimeout) {
    return FeedbinClient(*Url::parse(feedbin.url("/v2")), clientOptions(idle));
  }
  FeedbinClient::Options clientOptions(std::chrono::milliseconds idle = FeedbinClient::kRequestIdleTimeout) {
    FeedbinClient::Options options;
    options.http = &http;
    options.logger = logger.get();
    options.requestIdleTimeout = idle;
    // Article hosts are names with public addresses whose connections reach the two servers.
    options.hostAddressResolver = [this](const std::string& host) -> std::vector<IPAddress> {
      const auto found = hostAddresses.find(host);
      if (found == hostAddresses.end()) return {};
      std::vector<IPAddress> addresses;
      for (const std::string& text : found->second) addresses.push_back(*IPAddress::parse(text));
      return addresses;
    };
    options.connectTo = {{"articles.example", 80, "127.0.0.1", feedbin.port()},
                         {"api.example", 80, "127.0.0.1", feedbin.port()},
                         {"foreign.example", 80, "127.0.0.1", foreign.port()}};
    return options;
  }
  // The API and its articles under one name, so an article can share the API's origin.
  FeedbinClient makeNamedClient() {
    return FeedbinClient(*Url::parse("http://api.example/v2"), clientOptions());
  }
  static Url articleURL(const std::string& host, const std::string& path) {
    return *Url::parse("http://" + host + path);
  }

  // Runs the call with standard output captured into lines.
  template <class T>
  T captured(asio::awaitable<T> call) {
    ::testing::internal::CaptureStdout();
    try {
      if constexpr (std::is_void_v<T>) {
        awaitResult(std::move(call));
        takeLines();
      } else {
        T result = awaitResult(std::move(call));
        takeLines();
        return result;
      }
    } catch (...) {
      takeLines();
      throw;
    }
  }
  void takeLines() {
    std::istringstream printed(::testing::internal::GetCapturedStdout());
    lines.clear();
    for (std::string line; std::getline(printed, line);) lines.push_back(line);
  }
  bool hasLine(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string infoLine(const std::string& message) {
    return ".sources - ℹ️ FeedbinClient: " + message;
  }

  // The FeedbinClientError the call fails with.
  template <class T>
  FeedbinClientError failure(asio::awaitable<T> call) {
    try {
      if constexpr (std::is_same_v<T, FeedbinEntryBatch>) {
        // The requests by id end with what came before the failing chunk, and its failure.
        const FeedbinEntryBatch read = captured(std::move(call));
        if (read.failure) std::rethrow_exception(read.failure);
      } else {
        captured(std::move(call));
      }
    } catch (const FeedbinClientError& error) {
      return error;
    }
    ADD_FAILURE() << "the call succeeded";
    return FeedbinClientError::invalidResponse();
  }
  template <class T>
  std::optional<platform::UrlError::Code> transportFailure(asio::awaitable<T> call) {
    try {
      captured(std::move(call));
    } catch (const platform::UrlError& error) {
      return error.code();
    }
    return std::nullopt;
  }

  // Sets what the server answers at the path from now on (a later call replaces it).
  void answer(LocalHttpServer& server, const std::string& path, int status, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::lock_guard lock(repliesMutex);
    const std::string key = std::to_string(server.port()) + path;
    if (!replies.contains(key)) {
      server.routes().Get(path, [this, key](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(repliesMutex);
        const Reply& reply = replies.at(key);
        response.status = reply.status;
        // JSON unless the reply names its own type.
        std::string type = "application/json";
        for (const auto& [name, value] : reply.headers) {
          if (name == "Content-Type") {
            type = value;
          } else {
            response.set_header(name, value);
          }
        }
        response.set_content(reply.body, type);
      });
    }
    replies[key] = Reply{status, body, headers};
  }

  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::mutex repliesMutex;
  std::map<std::string, Reply> replies;
  // What the test's resolver answers for a name.
  std::map<std::string, std::vector<std::string>> hostAddresses = {
      {"articles.example", {"203.0.113.7"}},
      {"api.example", {"203.0.113.8"}},
      {"foreign.example", {"2001:db8::9", "198.51.100.4"}},
      {"rebind.example", {"127.0.0.1"}},
      {"mixed.example", {"203.0.113.10", "10.0.0.5"}},
  };
  testing_support::TempDir files;
  platform::UserDefaults settings;
  std::unique_ptr<LogManager> logger;
  LocalHttpServer feedbin;
  LocalHttpServer foreign;
  platform::HttpClient http;
  Strings lines;
};

TEST_F(FeedbinClientTest, AuthenticationSendsBasicCredentialsAndAcceptOnly) {
  answer(feedbin, "/v2/authentication.json", 200, "ignored, not JSON");
  FeedbinClient client = makeClient();
  captured(client.authenticate(kCredentials));

  ASSERT_EQ(feedbin.receivedCount(), 1u);
  const LocalHttpServer::Received sent = feedbin.received()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/v2/authentication.json");
  const std::map<std::string, std::string> expected = {
      {"Accept", "application/json"},
      {"Authorization", kAuthorization},
      {"Host", "127.0.0.1:" + std::to_string(feedbin.port())},
  };
  EXPECT_EQ(sentHeaders(sent), expected);
  // Neither the credential check nor anything else writes the password or the header.
  EXPECT_TRUE(lines.empty()) << lines[0];

  answer(feedbin, "/v2/authentication.json", 401, "");
  EXPECT_EQ(std::string(failure(client.authenticate(kCredentials)).what()), "Feedbin authorization failed.");
}

TEST_F(FeedbinClientTest, EntriesByIdGoInChunksInOrderAndNoIdsSendNothing) {
  feedbin.routes().Get("/v2/entries.json", [](const httplib::Request& request, httplib::Response& response) {
    Json list = Json::array();
    for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i) {
      list.push_back({{"id", std::stoll(request.get_param_value("ids[]", i))}});
    }
    response.set_content(list.dump(), "application/json");
  });
  FeedbinClient client = makeClient();
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 120; ++id) ids.push_back(id * 7);

  const FeedbinEntryBatch entries = captured(client.fetchEntries(ids, kCredentials, 50));
  EXPECT_EQ(idsOf(entries.entries), ids);
  const auto received = feedbin.received();
  ASSERT_EQ(received.size(), 3u);
  std::size_t next = 0;
  const std::vector<std::size_t> counts = {50, 50, 20};
  for (std::size_t chunk = 0; chunk < counts.size(); ++chunk) {
    const std::size_t count = counts[chunk];
    const LocalHttpServer::Received& sent = received[chunk];
    std::string query;
    for (std::size_t i = next; i < next + count; ++i) query += "ids%5B%5D=" + std::to_string(ids[i]) + "&";
    query += "mode=extended";
    EXPECT_EQ(sent.path, "/v2/entries.json?" + query);
    EXPECT_EQ(authorizationOf(sent), kAuthorization);
    EXPECT_TRUE(hasLine(infoLine("Request URL " + feedbin.url("/v2/entries.json?" + query))));
    next += count;
  }
  const Strings expected = {
      infoLine("fetching entries for ids chunk count=50"), infoLine("decoded 50 entries for chunk"),
      infoLine("fetching entries for ids chunk count=50"), infoLine("decoded 50 entries for chunk"),
      infoLine("fetching entries for ids chunk count=20"), infoLine("decoded 20 entries for chunk"),
  };
  Strings counted;
  for (const std::string& line : lines) {
    if (line.find("Request URL") == std::string::npos) counted.push_back(line);
  }
  EXPECT_EQ(counted, expected);

  EXPECT_TRUE(captured(client.fetchEntries({}, kCredentials, 50)).entries.empty());
  EXPECT_TRUE(captured(client.fetchEntries(ids, kCredentials, 0)).entries.empty());
  EXPECT_EQ(feedbin.receivedCount(), 3u);
}

TEST_F(FeedbinClientTest, StarredPagesStopAtAShortPageTheLimitOrA404AfterTheFirst) {
  // How many entries each page holds; a page without a count answers 404.
  std::map<int, int> pages;
  feedbin.routes().Get("/v2/entries.json",
                       [&pages](const httplib::Request& request, httplib::Response& response) {
                         const int page = std::stoi(request.get_param_value("page"));
                         const auto found = pages.find(page);
                         if (found == pages.end()) {
                           response.status = 404;
                           return;
                         }
                         response.set_content(entriesJSON(page * 1000, found->second), "application/json");
                       });
  FeedbinClient client = makeClient();

  pages = {{1, 50}, {2, 50}};
  FeedbinEntryBatch paged = captured(client.fetchStarredEntriesPaged(kCredentials, 50, 20));
  const std::vector<FeedbinEntry>& entries = paged.entries;
  EXPECT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().id, 1000);
  EXPECT_EQ(entries.back().id, 2049);
  EXPECT_FALSE(paged.reachedPageLimit);
  EXPECT_EQ(feedbin.receivedCount(), 3u);
  EXPECT_EQ(feedbin.received()[0].path, "/v2/entries.json?starred=true&per_page=50&page=1&mode=extended");
  EXPECT_TRUE(hasLine(infoLine("fetching starred page 2 per_page=50")));
  EXPECT_TRUE(hasLine(infoLine("decoded 50 entries for page 2")));
  EXPECT_EQ(lines.back(), infoLine("starred pagination reached end at page 3 (404)"));

  pages.clear();
  EXPECT_EQ(std::string(failure(client.fetchStarredEntriesPaged(kCredentials, 50, 20)).what()),
            "Feedbin returned 404 for the request.");

  struct Case {
    std::map<int, int> pages;
    std::size_t entries;
    std::size_t requests;
    bool reachedPageLimit;
  };
  std::map<int, int> twentyOne;
  for (int page = 1; page <= 21; ++page) twentyOne[page] = 50;
  std::map<int, int> twentyShort = twentyOne;
  twentyShort[20] = 49;
  const std::vector<Case> cases = {
      {twentyOne, 1000, 20, true},
      {twentyShort, 999, 20, false},
      {{{1, 49}, {2, 50}}, 49, 1, false},
      {{{1, 50}, {2, 0}}, 50, 2, false},
  };
  for (const Case& c : cases) {
    pages = c.pages;
    const std::size_t before = feedbin.receivedCount();
    const FeedbinEntryBatch read = captured(client.fetchStarredEntriesPaged(kCredentials, 50, 20));
    EXPECT_EQ(read.entries.size(), c.entries);
    EXPECT_EQ(read.reachedPageLimit, c.reachedPageLimit) << c.entries;
    EXPECT_EQ(feedbin.receivedCount() - before, c.requests);
  }
  const std::size_t before = feedbin.receivedCount();
  EXPECT_TRUE(captured(client.fetchStarredEntriesPaged(kCredentials, 50, 0)).entries.empty());
  EXPECT_EQ(feedbin.receivedCount(), before);
}

TEST_F(FeedbinClientTest, StatusesMapToTheirErrorsAndTexts) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    FeedbinClientError::Kind kind;
    std::string description;
  };
  const std::vector<Case> cases = {
      {401, "", {}, FeedbinClientError::Kind::unauthorized, "Feedbin authorization failed."},
      {403, "no", {}, FeedbinClientError::Kind::unauthorized, "Feedbin authorization failed."},
      {404, "", {}, FeedbinClientError::Kind::notFound, "Feedbin returned 404 for the request."},
      {429,
       "",
       {{"Retry-After", "120"}},
       FeedbinClientError::Kind::rateLimited,
       "Feedbin rate limit hit. Retry after 120s."},
      {429,
       "",
       {{"Retry-After", "1.9"}},
       FeedbinClientError::Kind::rateLimited,
       "Feedbin rate limit hit. Retry after 1s."},
      {429,
       "",
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       FeedbinClientError::Kind::rateLimited,
       "Feedbin rate limit hit."},
      {429, "", {}, FeedbinClientError::Kind::rateLimited, "Feedbin rate limit hit."},
      {500, "oops", {}, FeedbinClientError::Kind::server, "Feedbin server error (500). oops"},
      {400, "", {}, FeedbinClientError::Kind::server, "Feedbin server error (400). "},
      {302, "", {}, FeedbinClientError::Kind::server, "Feedbin server error (302). "},
      {503, "\xff\xfe", {}, FeedbinClientError::Kind::server, "Feedbin server error (503). "},
  };
  FeedbinClient client = makeClient();
  for (const Case& c : cases) {
    answer(feedbin, "/v2/starred_entries.json", c.status, c.body, c.headers);
    const FeedbinClientError error = failure(client.fetchStarredEntryIDs(kCredentials));
    EXPECT_EQ(error.kind(), c.kind) << c.status;
    EXPECT_EQ(std::string(error.what()), c.description) << c.status;
    if (c.kind == FeedbinClientError::Kind::server) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.body().has_value(), c.status != 503) << c.status;
    }
  }
}

TEST(FeedbinRetryAfter, OnlyAWholeFiniteNumberInRangeIsADelay) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {"120", 120.0},
      {"1.5", 1.5},
      {"0", 0.0},
      {"1e3", 1000.0},
      {"120 ", std::nullopt},
      {" 120", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"1e19", std::nullopt},
      {"12s", std::nullopt},
  };
  for (const auto& [header, delay] : cases) {
    EXPECT_EQ(FeedbinClient::retryAfterSeconds(header), delay) << header.value_or("<none>");
  }
}

TEST_F(FeedbinClientTest, AnswersThatAreNoListOfEntriesFailWholeAndLogTheirBody) {
  FeedbinClient client = makeClient();
  const std::string notAList = R"({"id": 1})";
  answer(feedbin, "/v2/entries.json", 200, notAList);
  const FeedbinClientError error = failure(client.fetchStarredEntriesPaged(kCredentials, 50, 20));
  EXPECT_EQ(error.kind(), FeedbinClientError::Kind::decoding);
  EXPECT_EQ(std::string(error.what()),
            "Failed to decode Feedbin response: The data couldn’t be read because it isn’t in the correct "
            "format.");
  const std::string address = feedbin.url("/v2/entries.json?starred=true&per_page=50&page=1&mode=extended");
  const std::string expected = "Feedbin decode failed for " + address + ": " + notAList;
  const auto logged = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(".error - ") && line.ends_with(expected);
  });
  EXPECT_NE(logged, lines.end());

  answer(feedbin, "/v2/entries.json", 200,
         R"([{"id": 1, "published": "2024-01-02T03:04:05Z", "created_at": "2024-01-02T03:04:05.123Z",
              "feed_id": null, "title": null, "unknown": [1]}])");
  const FeedbinEntryBatch read = captured(client.fetchEntries({1}, kCredentials, 50));
  ASSERT_EQ(read.entries.size(), 1u);
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(3) +
                  std::chrono::minutes(4) + std::chrono::seconds(5);
  EXPECT_EQ(read.entries[0].published, at);
  EXPECT_EQ(read.entries[0].createdAt, at + std::chrono::milliseconds(123));
  EXPECT_FALSE(read.entries[0].feedID);
  EXPECT_FALSE(read.entries[0].title);

  for (const std::string& body : {std::string("not json"), std::string("null"), std::string("[1")}) {
    answer(feedbin, "/v2/entries.json", 200, body);
    const FeedbinClientError failed = failure(client.fetchEntries({1}, kCredentials, 50));
    ASSERT_TRUE(failed.underlying()) << body;
    EXPECT_EQ(failed.kind(), FeedbinClientError::Kind::decoding) << body;
  }

  // A body that is not UTF-8 fails the same way but is not written out.
  answer(feedbin, "/v2/subscriptions.json", 200, "[\xff]");
  EXPECT_EQ(failure(client.fetchSubscriptions(kCredentials)).kind(), FeedbinClientError::Kind::decoding);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("decode failed") != std::string::npos;
  }));
}

TEST_F(FeedbinClientTest, AnEntryThatCannotBeReadIsPassedOverAndTheOthersOfItsAnswerKept) {
  struct Case {
    std::string entry;
    std::optional<std::int64_t> id;
    std::string member;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"id": null})", std::nullopt, "id", "[1].id: Expected Int64 value but found null instead."},
      {R"({"title": "no id"})", std::nullopt, "id", "[1].id: No value associated with key \"id\"."},
      {R"({"id": 9, "published": "9999-12-31T23:59:59Z"})", 9, "published",
       "[1].published: Invalid date: 9999-12-31T23:59:59Z"},
      {R"({"id": 9, "published": "Wed, 21 Oct 2015 07:28:00 GMT"})", 9, "published",
       "[1].published: Invalid date: Wed, 21 Oct 2015 07:28:00 GMT"},
      {R"({"id": 9, "created_at": 1700000000})", 9, "created_at",
       "[1].created_at: Expected to decode String but found a number instead."},
      {R"({"id": 9, "title": 5})", 9, "title",
       "[1].title: Expected to decode String but found a number instead."},
      {R"({"id": 18446744073709551615})", std::nullopt, "id", ""},
      {R"("an entry")", std::nullopt, "", ""},
  };
  FeedbinClient client = makeClient();
  for (const Case& c : cases) {
    answer(feedbin, "/v2/entries.json", 200, R"([{"id": 1}, )" + c.entry + R"(, {"id": 2}])");
    const FeedbinEntryBatch read = captured(client.fetchEntries({1, 2, 9}, kCredentials, 50));
    EXPECT_EQ(idsOf(read.entries), (std::vector<std::int64_t>{1, 2})) << c.entry;
    ASSERT_EQ(read.unreadable.size(), 1u) << c.entry;
    EXPECT_EQ(read.unreadable[0].id, c.id) << c.entry;
    EXPECT_EQ(read.unreadable[0].member, c.member) << c.entry;
    if (!c.reason.empty()) {
      EXPECT_EQ(read.unreadable[0].reason, c.reason);
      const std::string logged = "FeedbinClient: skipped unreadable entry " +
                                 (c.id ? "id=" + std::to_string(*c.id) : std::string("without id")) + " (" +
                                 c.reason + ")";
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.ends_with(logged);
      })) << logged;
    }
  }

  // On a page an unreadable entry still holds its place: a full page goes on to the next.
  Json page = Json::array();
  for (std::int64_t id = 1; id < 50; ++id) page.push_back({{"id", id}});
  page.push_back({{"id", 50}, {"published", 7}});
  answer(feedbin, "/v2/entries.json", 200, page.dump());
  const FeedbinEntryBatch paged = captured(client.fetchStarredEntriesPaged(kCredentials, 50, 2));
  EXPECT_EQ(paged.entries.size(), 98u);
  EXPECT_EQ(paged.unreadable.size(), 2u);
  EXPECT_TRUE(paged.reachedPageLimit);
  EXPECT_EQ(feedbin.received().back().path, "/v2/entries.json?starred=true&per_page=50&page=2&mode=extended");
}

// Entries {"id": id, "content": …} as the API lists them, each id's content as long as sizes says
// (a few bytes when it says nothing).
std::string entriesWithContent(const std::vector<std::int64_t>& ids,
                               const std::map<std::int64_t, std::size_t>& sizes) {
  std::string list = "[";
  for (const std::int64_t id : ids) {
    if (list.size() > 1) list += ",";
    const auto size = sizes.find(id);
    list += R"({"id": )" + std::to_string(id) + R"(, "content": ")" +
            std::string(size == sizes.end() ? 4 : size->second, 'c') + "\"}";
  }
  return list + "]";
}

// Entries of 9 MB make an answer of two of them larger than the 16 MB a read takes: the chunk is
// asked again in halves, down to one id, and only an entry that alone is too large stays out, as
// a bad entry of its own; every other entry comes in.
TEST_F(FeedbinClientTest,
       AnAnswerPastTheBoundIsAskedAgainInSmallerChunksAndOnlyAnEntryTooLargeAloneStaysOut) {
  const std::size_t nine = std::size_t{9} << 20;
  const std::map<std::int64_t, std::size_t> sizes = {
      {7, nine}, {9, nine}, {5, FeedbinClient::kMaximumAnswerBytes + 1}};
  std::vector<std::vector<std::int64_t>> asked;
  std::mutex askedMutex;
  std::atomic<bool> failing = false;
  feedbin.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& response) {
    if (failing) {
      response.status = 500;
      return;
    }
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i)
      ids.push_back(std::stoll(request.get_param_value("ids[]", i)));
    {
      std::lock_guard lock(askedMutex);
      asked.push_back(ids);
    }
    response.set_content(entriesWithContent(ids, sizes), "application/json");
  });
  FeedbinClient client = makeClient();
  const FeedbinEntryBatch read =
      captured(client.fetchEntries({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, kCredentials, 10));

  EXPECT_EQ(idsOf(read.entries), (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11}));
  ASSERT_EQ(read.unreadable.size(), 1u);
  EXPECT_EQ(read.unreadable[0].id, 5);
  EXPECT_TRUE(read.unreadable[0].tooLarge);
  EXPECT_EQ(read.unreadable[0].member, "");
  EXPECT_EQ(read.unreadable[0].reason, "its answer alone is larger than 16 MB");
  EXPECT_EQ(asked, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                                           {1, 2, 3, 4, 5},
                                                           {1, 2},
                                                           {3, 4, 5},
                                                           {3},
                                                           {4, 5},
                                                           {4},
                                                           {5},
                                                           {6, 7, 8, 9, 10},
                                                           {6, 7},
                                                           {8, 9, 10},
                                                           {11}}));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("FeedbinClient: skipped entry id=5 (its answer alone is larger than 16 MB)");
  }));

  // Any other failure of a chunk still fails the call.
  failing = true;
  EXPECT_EQ(failure(client.fetchEntries({1, 2}, kCredentials, 10)).kind(), FeedbinClientError::Kind::server);
}

// A chunk that fails ends the requests: the entries of the chunks before it are kept beside its
// failure, and the chunks after it are not asked for (a refused password is not sent again).
TEST_F(FeedbinClientTest, AFailingChunkEndsTheRequestsKeepingWhatCameBeforeIt) {
  std::atomic<int> chunk = 0;
  feedbin.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& response) {
    if (++chunk == 2) {
      response.status = 401;
      return;
    }
    Json list = Json::array();
    for (std::size_t i = 0; i < request.get_param_value_count("ids[]"); ++i)
      list.push_back({{"id", std::stoll(request.get_param_value("ids[]", i))}});
    response.set_content(list.dump(), "application/json");
  });
  FeedbinClient client = makeClient();
  const FeedbinEntryBatch read = captured(client.fetchEntries({1, 2, 3, 4, 5, 6, 7}, kCredentials, 3));
  EXPECT_EQ(idsOf(read.entries), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(read.failure);
  try {
    std::rethrow_exception(read.failure);
  } catch (const FeedbinClientError& error) {
    EXPECT_EQ(error.kind(), FeedbinClientError::Kind::unauthorized);
  }
  EXPECT_EQ(feedbin.receivedCount(), 2u);

  // Every chunk answered: no failure.
  chunk = 2;
  EXPECT_FALSE(captured(client.fetchEntries({1, 2, 3, 4}, kCredentials, 3)).failure);
}

// The starred pages too: a page past the bound is read again as smaller pages over the same entries
// (50 as 2 of 25, 25 as 5 of 5, 5 as 5 of 1), and an entry whose page of one is too large holds its
// place unread, so the page still counts as full and the next one is read.
TEST_F(FeedbinClientTest, AStarredPagePastTheBoundIsReadAgainAsSmallerPagesOverTheSameEntries) {
  const std::size_t nine = std::size_t{9} << 20;
  std::vector<std::int64_t> starred;
  for (std::int64_t id = 1; id <= 60; ++id) starred.push_back(id);
  const std::map<std::int64_t, std::size_t> sizes = {
      {3, FeedbinClient::kMaximumAnswerBytes + 1}, {11, nine}, {21, nine}};
  std::vector<std::string> pages;
  std::mutex pagesMutex;
  feedbin.routes().Get("/v2/entries.json", [&](const httplib::Request& request, httplib::Response& response) {
    const std::int64_t perPage = std::stoll(request.get_param_value("per_page"));
    const std::int64_t page = std::stoll(request.get_param_value("page"));
    {
      std::lock_guard lock(pagesMutex);
      pages.push_back(std::to_string(perPage) + ":" + std::to_string(page));
    }
    std::vector<std::int64_t> ids;
    for (std::int64_t i = (page - 1) * perPage;
         i < page * perPage && i < static_cast<std::int64_t>(starred.size()); ++i)
      ids.push_back(starred[static_cast<std::size_t>(i)]);
    if (ids.empty()) {
      response.status = 404;
      return;
    }
    response.set_content(entriesWithContent(ids, sizes), "application/json");
  });
  FeedbinClient client = makeClient();
  const FeedbinEntryBatch read = captured(client.fetchStarredEntriesPaged(kCredentials, 50, 20));

  std::vector<std::int64_t> expected = starred;
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(idsOf(read.entries), expected);
  ASSERT_EQ(read.unreadable.size(), 1u);
  EXPECT_EQ(read.unreadable[0].id, std::nullopt);
  EXPECT_TRUE(read.unreadable[0].tooLarge);
  EXPECT_FALSE(read.reachedPageLimit);
  EXPECT_EQ(pages, (std::vector<std::string>{"50:1", "25:1", "5:1", "1:1", "1:2", "1:3", "1:4", "1:5", "5:2",
                                             "5:3", "5:4", "5:5", "25:2", "50:2"}));
}

TEST_F(FeedbinClientTest, StarredIdsAndSubscriptionsDecodeInTheOrderReceived) {
  answer(feedbin, "/v2/starred_entries.json", 200, "[5, 3, 9]");
  answer(feedbin, "/v2/subscriptions.json", 200,
         R"([{"id": 1, "feed_id": 10, "title": "Blog", "feed_url": "https://b.example/feed",
              "site_url": "https://b.example"}, {"id": 2, "feed_id": 11}])");
  FeedbinClient client = makeClient();
  EXPECT_EQ(captured(client.fetchStarredEntryIDs(kCredentials)), (std::vector<std::int64_t>{5, 3, 9}));
  EXPECT_EQ(lines, (Strings{infoLine("fetching starred entry IDs…"), infoLine("received 3 starred IDs")}));

  const std::vector<FeedbinSubscription> subscriptions = captured(client.fetchSubscriptions(kCredentials));
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(subscriptions.size(), 2u);
  EXPECT_EQ(subscriptions[0],
            (FeedbinSubscription{1, 10, "Blog", "https://b.example/feed", "https://b.example"}));
  EXPECT_EQ(subscriptions[1], (FeedbinSubscription{2, 11, std::nullopt, std::nullopt, std::nullopt}));

  answer(feedbin, "/v2/subscriptions.json", 200, R"([{"id": 2}])");
  EXPECT_EQ(failure(client.fetchSubscriptions(kCredentials)).kind(), FeedbinClientError::Kind::decoding);
}

// An answer declared JSON is read as JSON, which is UTF-8 whatever its header names, and its article
// is its "content"; any other answer is its "content" when it is such JSON, else its text. A
// "content" holding what no text holds, or JSON that does not read, is no article: its text would
// be the JSON itself.
TEST_F(FeedbinClientTest, ExtractedContentIsTheContentMemberOrElseTheRawText) {
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    std::optional<std::string> text;  // nothing: invalidResponse
  };
  const std::vector<Case> cases = {
      {"JSON", "application/json", R"({"content": "<p>Article</p>", "title": "T"})", "<p>Article</p>"},
      {"JSON of a vendor type", "application/vnd.feed+json", R"({"content": "<p>A</p>"})", "<p>A</p>"},
      {"a page", "text/html", "<html><body><p>Plain page</p></body></html>",
       "<html><body><p>Plain page</p></body></html>"},
      {"JSON without content, not declared JSON", "text/html", R"({"title": "no content"})",
       R"({"title": "no content"})"},
      {"JSON without content", "application/json", R"({"title": "no content"})", std::nullopt},
      {"JSON with a null content", "application/json", R"({"content": null})", std::nullopt},
      {"JSON cut short", "application/json", R"({"content": "<p>Article bo)", std::nullopt},
      {"JSON in windows-1252", "application/json; charset=windows-1252",
       "{\"content\": \"\nCaf\xe9 cr\xe8me\"}", std::nullopt},
      {"UTF-8 JSON declared windows-1252", "application/json; charset=windows-1252",
       "{\"content\": \"\\nCaf\xc3\xa9 cr\xc3\xa8me\"}", "\nCaf\u00e9 cr\u00e8me"},
      {"line breaks and tabs", "application/json", R"({"content": "a\nb\tc\r\fd"})", "a\nb\tc\r\fd"},
      {"an escape sequence", "application/json", R"({"content": "<p>\u001b[31mred\u001b[0m</p>"})",
       std::nullopt},
      {"a bell far into the text", "application/json",
       R"({"content": ")" + std::string(4096, 'x') + R"(\u0007"})", std::nullopt},
      {"a NUL, not declared JSON", "text/plain", R"({"content": "a\u0000b"})", std::nullopt},
  };
  FeedbinClient client = makeClient();
  const Url address = articleURL("articles.example", "/extract/1.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(feedbin, "/extract/1.json", 200, c.body, {{"Content-Type", c.contentType}});
    if (c.text) {
      EXPECT_EQ(captured(client.fetchExtractedContent(address, kCredentials)), *c.text);
    } else {
      EXPECT_EQ(failure(client.fetchExtractedContent(address, kCredentials)).kind(),
                FeedbinClientError::Kind::invalidResponse);
    }
    EXPECT_EQ(lines, Strings{infoLine("fetching extracted content from " + address.absoluteString())});
  }
  // No Accept header of ours on the article request.
  EXPECT_EQ(sentHeaders(feedbin.received().back()).count("Accept"), 0u);

  // Bytes that are no text in any character set the answer declares or names.
  answer(feedbin, "/extract/1.json", 200, "caf\xe9", {{"Content-Type", "text/html"}});
  EXPECT_EQ(failure(client.fetchExtractedContent(address, kCredentials)).kind(),
            FeedbinClientError::Kind::invalidResponse);
  answer(feedbin, "/extract/1.json", 403, "");
  EXPECT_EQ(failure(client.fetchExtractedContent(address, kCredentials)).kind(),
            FeedbinClientError::Kind::unauthorized);

  // An answer shorter than its Content-Length is a failed transfer, however it reads.
  feedbin.routes().Get("/extract/short.json", [](const httplib::Request&, httplib::Response& response) {
    const std::string body = R"({"content": " Article body, whole at last"})";
    response.set_content_provider(body.size() + 10, "application/json",
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) sink.write(body.data(), body.size());
                                    return offset == 0;
                                  });
  });
  EXPECT_EQ(transportFailure(client.fetchExtractedContent(
                articleURL("articles.example", "/extract/short.json"), kCredentials)),
            platform::UrlError::Code::networkConnectionLost);
}

TEST_F(FeedbinClientTest, CredentialsGoOnlyToTheAPIsOriginAndNeverComeBackAfterLeavingIt) {
  const std::string article = R"({"content": "text"})";
  answer(feedbin, "/extract/1.json", 200, article);
  answer(foreign, "/extract/1.json", 200, article);
  answer(foreign, "/back", 302, "", {{"Location", "http://api.example/extract/1.json"}});
  answer(feedbin, "/moved", 301, "", {{"Location", "/extract/1.json"}});
  FeedbinClient client = makeNamedClient();

  EXPECT_EQ(
      captured(client.fetchExtractedContent(articleURL("api.example", "/extract/1.json"), kCredentials)),
      "text");
  EXPECT_EQ(authorizationOf(feedbin.received().back()), kAuthorization);

  EXPECT_EQ(
      captured(client.fetchExtractedContent(articleURL("foreign.example", "/extract/1.json"), kCredentials)),
      "text");
  EXPECT_EQ(authorizationOf(foreign.received().back()), std::nullopt);

  // A relative redirect within the origin keeps them.
  EXPECT_EQ(captured(client.fetchExtractedContent(articleURL("api.example", "/moved"), kCredentials)),
            "text");
  EXPECT_EQ(authorizationOf(feedbin.received().back()), kAuthorization);

  // A foreign host sending us to the API does not get them attached on our side either.
  const std::size_t before = feedbin.receivedCount();
  EXPECT_EQ(captured(client.fetchExtractedContent(articleURL("foreign.example", "/back"), kCredentials)),
            "text");
  ASSERT_EQ(feedbin.receivedCount(), before + 1);
  EXPECT_EQ(authorizationOf(feedbin.received().back()), std::nullopt);
}

TEST_F(FeedbinClientTest, RedirectsEndAfterTenHopsAndOnlyToWebAddresses) {
  for (int hop = 0; hop <= 11; ++hop) {
    answer(feedbin, "/hop/" + std::to_string(hop), 307, "",
           {{"Location", "/hop/" + std::to_string(hop + 1)}});
  }
  answer(feedbin, "/hop/10", 200, R"({"content": "after ten"})");
  answer(feedbin, "/file", 302, "", {{"Location", "file:///etc/passwd"}});
  FeedbinClient client = makeClient();
  const auto at = [](const std::string& path) { return articleURL("articles.example", path); };

  EXPECT_EQ(captured(client.fetchExtractedContent(at("/hop/0"), kCredentials)), "after ten");
  EXPECT_EQ(transportFailure(client.fetchExtractedContent(at("/hop/1"), kCredentials)), std::nullopt);
  answer(feedbin, "/hop/10", 307, "", {{"Location", "/hop/11"}});
  answer(feedbin, "/hop/11", 200, R"({"content": "too far"})");
  EXPECT_EQ(transportFailure(client.fetchExtractedContent(at("/hop/0"), kCredentials)),
            platform::UrlError::Code::httpTooManyRedirects);
  EXPECT_EQ(transportFailure(client.fetchExtractedContent(at("/file"), kCredentials)),
            platform::UrlError::Code::unsupportedURL);
}

// The article fetch reaches only public hosts: each address of the table, its redirects included,
// is judged before anything is sent, by the rule the web clipper follows.
TEST_F(FeedbinClientTest, ArticlesAreFetchedOnlyFromPublicHostsAndNeverFromThisMachineOrItsNetworks) {
  answer(foreign, "/state", 200, R"({"content": "the machine's own state"})");
  answer(feedbin, "/article", 200, R"({"content": "an article"})");
  answer(feedbin, "/to-loopback", 302, "", {{"Location", foreign.url("/state")}});
  answer(feedbin, "/to-rebind", 302, "", {{"Location", "http://rebind.example/state"}});
  FeedbinClient client = makeClient();
  const std::string loopbackPort = std::to_string(foreign.port());
  struct Row {
    std::string address;
    std::optional<std::string> refusal;  // nothing: fetched
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:" + loopbackPort + "/state", "loopback"},
      {"http://127.7.7.7:" + loopbackPort + "/state", "loopback"},
      {"http://[::1]:" + loopbackPort + "/state", "loopback"},
      {"http://[::ffff:127.0.0.1]:" + loopbackPort + "/state", "loopback"},
      {"http://localhost:" + loopbackPort + "/state", "localhost"},
      {"http://0.0.0.0:" + loopbackPort + "/state", "loopback"},
      {"http://10.1.2.3/state", "private IPv4"},
      {"http://172.16.0.1/state", "private IPv4"},
      {"http://172.31.255.254/state", "private IPv4"},
      {"http://192.168.1.1/state", "private IPv4"},
      {"http://169.254.169.254/latest/meta-data", "link-local IPv4"},
      {"http://[fe80::1]/state", "link-local IPv6"},
      {"http://[fc00::1]/state", "private IPv6"},
      {"http://[fdff:ffff::1]/state", "private IPv6"},
      {"http://rebind.example:" + loopbackPort + "/state", "loopback"},
      {"http://mixed.example/state", "private IPv4"},
      {"file:///etc/passwd", "scheme"},
      {"ftp://articles.example/state", "scheme"},
      // The redirects of an article request are judged the same way, and not followed.
      {"http://articles.example/to-loopback", "loopback"},
      {"http://articles.example/to-rebind", "loopback"},
      {"http://articles.example/article", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const Url address = *Url::parse(row.address);
    if (!row.refusal) {
      EXPECT_EQ(captured(client.fetchExtractedContent(address, kCredentials)), "an article");
      continue;
    }
    const FeedbinClientError error = failure(client.fetchExtractedContent(address, kCredentials));
    EXPECT_EQ(error.kind(), FeedbinClientError::Kind::addressRefused);
    EXPECT_TRUE(std::string(error.what()).ends_with(", which is not fetched (" + *row.refusal + ")."))
        << error.what();
  }
  EXPECT_EQ(foreign.receivedCount(), 0u);
  EXPECT_EQ(feedbin.receivedCount(), 3u);

  // A public address is admitted by the same rule (this test reaches no address but 127.0.0.1), and
  // a name that resolves to nothing may have an address later: the transport's error, not a refusal.
  const auto resolveNothing = [](const std::string&) { return std::vector<IPAddress>{}; };
  for (const char* open : {"http://203.0.113.7/a", "https://[2001:db8::1]/a", "http://172.32.0.1/a"}) {
    EXPECT_EQ(PublicFetchAddresses::check(*Url::parse(open), resolveNothing).refusal, std::nullopt) << open;
  }
  EXPECT_EQ(transportFailure(client.fetchExtractedContent(articleURL("nowhere.example", "/a"), kCredentials)),
            platform::UrlError::Code::cannotFindHost);
  EXPECT_EQ(feedbin.receivedCount(), 3u);
}

// This machine's own address reaches every service it listens with on all its interfaces: a real
// listener there hears nothing of an article at that address, by its literal, by a name that
// resolves to it (alone or beside a public one), or by a redirect to it.
TEST_F(FeedbinClientTest, ArticlesAreNeverFetchedFromThisMachinesOwnAddress) {
  std::string reason;
  const auto listener = testing_support::OwnAddressListener::open(reason);
  if (!listener) GTEST_SKIP() << reason;
  const std::string own = listener->address().text();
  hostAddresses["self.example"] = {own};
  hostAddresses["half-self.example"] = {"203.0.113.11", own};
  answer(feedbin, "/to-self", 302, "", {{"Location", listener->url("/state")}});
  answer(feedbin, "/to-self-by-name", 302, "",
         {{"Location", "http://self.example:" + std::to_string(listener->port()) + "/state"}});
  FeedbinClient client = makeClient();
  const std::string port = std::to_string(listener->port());
  std::vector<std::pair<std::string, std::string>> rows = {
      {listener->url("/state"), "this machine"},
      {"http://self.example:" + port + "/state", "this machine"},
      {"http://half-self.example:" + port + "/state", "this machine"},
      {"http://articles.example/to-self", "this machine"},
      {"http://articles.example/to-self-by-name", "this machine"},
  };
  if (listener->address().family() == IPAddress::Family::v4) {
    const auto b = listener->address().bytes();
    const auto hex = [](unsigned high, unsigned low) {
      char text[8];
      std::snprintf(text, sizeof text, "%x", (high << 8) | low);
      return std::string(text);
    };
    rows.push_back({"http://[::ffff:" + own + "]:" + port + "/state", "IPv4-mapped"});
    rows.push_back({"http://[2002:" + hex(b[0], b[1]) + ":" + hex(b[2], b[3]) + "::]:" + port + "/state",
                    "this machine"});
  }
  for (const auto& [address, refusal] : rows) {
    SCOPED_TRACE(address);
    const FeedbinClientError error =
        failure(client.fetchExtractedContent(*Url::parse(address), kCredentials));
    EXPECT_EQ(error.kind(), FeedbinClientError::Kind::addressRefused);
    EXPECT_TRUE(std::string(error.what()).ends_with(", which is not fetched (" + refusal + ")."))
        << error.what();
  }
  EXPECT_EQ(listener->connections(), 0u);

  // The listener hears a connection that does reach it.
  testing_support::RawTcpClient probe(listener->address().text(),
                                      static_cast<std::uint16_t>(listener->port()),
                                      /*readsAnswers=*/false);
  EXPECT_EQ(listener->connections(), 1u);
}

TEST_F(FeedbinClientTest, AnAnswerThatStallsPastTheIdleLimitTimesOut) {
  feedbin.routes().Get("/v2/authentication.json", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    response.set_content("{}", "application/json");
  });
  FeedbinClient client = makeClient(std::chrono::milliseconds(100));
  EXPECT_EQ(transportFailure(client.authenticate(kCredentials)), platform::UrlError::Code::timedOut);
}

TEST_F(FeedbinClientTest, ABaseEndingInV2GetsTheAPIPathAsOneMoreSegment) {
  answer(feedbin, "/v2/entries.json", 200, "[]");
  FeedbinClient::Options options;
  options.http = &http;
  options.logger = logger.get();
  FeedbinClient slashed(*Url::parse(feedbin.url("/v2/")), options);
  captured(slashed.fetchEntries({1}, kCredentials, 50));
  EXPECT_EQ(feedbin.received().back().path, "/v2/entries.json?ids%5B%5D=1&mode=extended");
}

TEST_F(FeedbinClientTest, AnAPIRequestSentToAnotherOriginFailsBeforeAnythingGoesThere) {
  answer(foreign, "/elsewhere", 200, "[]");
  FeedbinClient client = makeClient();
  const std::string foreignOrigin = "http://127.0.0.1:" + std::to_string(foreign.port());
  struct Call {
    std::string path;
    std::function<void()> call;
  };
  const std::vector<Call> calls = {
      {"/v2/authentication.json", [&] { captured(client.authenticate(kCredentials)); }},
      {"/v2/starred_entries.json", [&] { captured(client.fetchStarredEntryIDs(kCredentials)); }},
      {"/v2/entries.json",
       [&] {
         // The requests by id end with the failing chunk's failure beside what came before it.
         const FeedbinEntryBatch read = captured(client.fetchEntries({1}, kCredentials, 50));
         if (read.failure) std::rethrow_exception(read.failure);
       }},
      {"/v2/subscriptions.json", [&] { captured(client.fetchSubscriptions(kCredentials)); }},
  };
  // Another port, and another scheme on the same host and port, are other origins.
  for (const std::string& target :
       {foreign.url("/elsewhere"), "https://127.0.0.1:" + std::to_string(feedbin.port()) + "/v2/x"}) {
    for (const Call& c : calls) {
      answer(feedbin, c.path, 302, "", {{"Location", target}});
      try {
        c.call();
        ADD_FAILURE() << c.path << " followed the redirect";
      } catch (const FeedbinClientError& error) {
        EXPECT_EQ(error.kind(), FeedbinClientError::Kind::foreignOrigin) << c.path;
        EXPECT_NE(std::string(error.what()).find("which is not the Feedbin API."), std::string::npos);
      }
    }
  }
  EXPECT_EQ(foreign.receivedCount(), 0u);
  EXPECT_EQ(std::string(FeedbinClientError::foreignOrigin(foreignOrigin).what()),
            "Feedbin redirected the request to " + foreignOrigin + ", which is not the Feedbin API.");

  // Within the origin a redirect is followed as before.
  answer(feedbin, "/v2/starred_entries.json", 307, "", {{"Location", "/v2/starred-moved.json"}});
  answer(feedbin, "/v2/starred-moved.json", 200, "[4]");
  EXPECT_EQ(captured(client.fetchStarredEntryIDs(kCredentials)), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(authorizationOf(feedbin.received().back()), kAuthorization);
}

TEST_F(FeedbinClientTest, AnswersPastTheLimitFailUnreadAndLogLinesQuoteOnlyTheirStart) {
  // Announced by its length, and streamed without one: both end at the limit.
  const std::string huge(FeedbinClient::kMaximumAnswerBytes + 1, 'x');
  answer(feedbin, "/v2/subscriptions.json", 200, huge);
  feedbin.routes().Get("/v2/starred_entries.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/json", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= huge.size()) {
            sink.done();
            return true;
          }
          const std::size_t piece = std::min<std::size_t>(1 << 20, huge.size() - offset);
          return sink.write(huge.data() + offset, piece);
        });
  });
  FeedbinClient client = makeClient();
  for (const FeedbinClientError& error : {failure(client.fetchSubscriptions(kCredentials)),
                                          failure(client.fetchStarredEntryIDs(kCredentials))}) {
    EXPECT_EQ(error.kind(), FeedbinClientError::Kind::tooLarge);
    EXPECT_EQ(std::string(error.what()), "Feedbin sent an answer larger than 16 MB, which was not read.");
  }

  // A long answer that does not decode: the line quotes its first 4 KB and tells its length.
  const std::string invalid = "[" + std::string(50000, 'y');
  answer(feedbin, "/v2/subscriptions.json", 200, invalid);
  EXPECT_EQ(failure(client.fetchSubscriptions(kCredentials)).kind(), FeedbinClientError::Kind::decoding);
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Feedbin decode failed for") != std::string::npos;
  });
  ASSERT_NE(logged, lines.end());
  EXPECT_LT(logged->size(), FeedbinClient::kQuotedAnswerBytes + 400);
  EXPECT_TRUE(logged->ends_with("[" + std::string(FeedbinClient::kQuotedAnswerBytes - 1, 'y') +
                                "\u2026 (50001 bytes)"));

  // So does the text of a server error, which the alert and the log show.
  answer(feedbin, "/v2/subscriptions.json", 500, invalid);
  const FeedbinClientError server = failure(client.fetchSubscriptions(kCredentials));
  EXPECT_EQ(server.body(), FeedbinClient::quotedAnswer(invalid));
  EXPECT_LT(std::string(server.what()).size(), FeedbinClient::kQuotedAnswerBytes + 100);
  EXPECT_EQ(FeedbinClient::quotedAnswer("short"), "short");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
