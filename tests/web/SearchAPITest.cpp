// The search route over a real library: where the query, scope and paging come from, the length
// limit in characters, full-text search, semantic search with its ranks and its fall-backs, the
// mismatch notice, and the 20-second limit on the manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "platform/NotificationCenter.h"
#include "support/ScopedLogLevel.h"
#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Holds a small library with known answers: "budget" stands in the titles of two items from active
// sources and of one from an inactive source, while "rome" stands in one body. The tests steer the
// inherited world through its members, such as embedError, embedDelay and apiKey, which have to be
// set before the request that should feel them.
class SearchAPITest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  SearchAPITest() {
    addStandardSources();
    const auto at = newYork("2024-05-01 10:00");
    // The items are an hour apart so that newest-first order is fixed: travel at 11:00 comes
    // before budget at 10:00.
    budget = addItem(1, "budget", at, "Budget plan", "money");
    travel = addItem(2, "travel", at + 1h, "Travel budget", "rome");
    addItem(1, "other", at + 2h, "Garden", "roses");
    addItem(3, "off", at + 3h, "Budget inactive", "x");
    // Budget is given a stored summary so that a test can tell a summary left out from one that
    // does not exist.
    exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES (" +
         std::to_string(budget) + ", 'en', 'h', 'About money', 0.9)");
  }

  HTTPResponse search(std::string_view method, const std::string& target, std::string body = {},
                      std::map<std::string, std::string> headers = {}) {
    // The request is a temporary that lives until the end of this statement, long enough because
    // call() returns the finished response. A test that leaves the handler suspended must keep a
    // named request instead.
    return call(server->handleSearchAPI(apiRequest(method, target, std::move(body), std::move(headers))));
  }
  std::optional<WebServer::APITimelineResponse> page(const HTTPResponse& answer) {
    // A wrong status is recorded without stopping, since an ASSERT macro cannot be used in a
    // function that returns a value; the body is printed to show the server's error.
    EXPECT_EQ(answer.statusCode, 200) << answer.body;
    return answer.decodeJSON<WebServer::APITimelineResponse>();
  }
  // Flattens days, parts and items in the order of the answer, so a comparison checks the order as
  // well as the contents.
  static std::vector<std::int64_t> ids(const WebServer::APITimelineResponse& response) {
    std::vector<std::int64_t> found;
    for (const auto& day : response.days)
      for (const auto& part : day.parts)
        for (const auto& item : part.items) found.push_back(item.itemId);
    return found;
  }
  static std::vector<std::int64_t> ranks(const WebServer::APITimelineResponse& response) {
    std::vector<std::int64_t> found;
    for (const auto& day : response.days)
      for (const auto& part : day.parts)
        for (const auto& item : part.items) found.push_back(item.searchRank.value_or(-1));
    // An item without a rank shows up as -1, which matches no real rank, as those start at 1.
    return found;
  }

  // Items of "folder:a" whose single chunk scores against the query vector (1, 0) in id order.
  void addRankedItems(int count) {
    // One item a minute puts 200 of them between 08:00 and 11:19 of a single day.
    const auto at = newYork("2024-01-10 08:00");
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = addItem(1, "ranked" + std::to_string(i), at + std::chrono::minutes(i));
      // Scores fall in steps of 0.0002, from 0.95 for the first item to 0.9102 for the 200th, so
      // no two tie and the expected order is exact.
      const double score = 0.95 - 0.0002 * i;
      // The second component makes the vector one unit long, so its dot product with (1, 0) is the
      // score itself: 0.95 goes with about 0.312.
      const std::vector<float> embedding{static_cast<float>(score),
                                         static_cast<float>(std::sqrt(1 - score * score))};
      exec("UPDATE items SET processing_state = 1 WHERE id = " + std::to_string(id));
      // The insert is conditional and tells through its result whether the chunk was stored, so
      // the item's state is set beforehand and the result is asserted; an item without its chunk
      // would shift the ranks that follow.
      const bool stored = db.onWriteQueue([&] {
        return db->knowledge().chunks().insertItemChunkIfCurrentThrowing(
            {id, "text", 1, PipelineProcessingState::embeddingInProgress},
            {0, "chunk", 0, 1, 0, 0, embedding}, "test.chunk");
      });
      ASSERT_TRUE(stored) << id;
      rankedIds.push_back(id);
    }
  }

  std::int64_t budget = 0;
  std::int64_t travel = 0;
  // Filled in order of falling score, so the front is the item expected at rank 1.
  std::vector<std::int64_t> rankedIds;
};

TEST_F(SearchAPITest, TheQueryIsRequiredAndAtMost500Characters) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    // Left empty for requests that succeed; then the status alone is compared.
    std::string error;
  };
  std::string accented;
  // Each turn adds one visible character made of two code points, so 500 of them take 1500 bytes
  // and still fit the limit, while one more plain "e" goes over it.
  for (int i = 0; i < 500; ++i) accented += "e\u0301";
  // Blanks and line breaks alone count as no query. A pageSize of the wrong type costs the body
  // its query too, and a blank q in the URL still hides the body's "budget".
  const std::vector<Case> cases = {
      {"GET", "/api/search?q=%20%20%0A", "", 400, "Query required."},
      {"POST", "/api/search", "", 400, "Query required."},
      {"POST", "/api/search", R"({"query":"x","pageSize":"5"})", 400, "Query required."},
      {"POST", "/api/search?q=%20", R"({"query":"budget"})", 400, "Query required."},
      {"GET", "/api/search?q=" + std::string(501, 'e'), "", 400, "Query too long (max 500 characters)."},
      {"GET", "/api/search?q=" + std::string(500, 'e'), "", 200, ""},
      {"POST", "/api/search", R"({"query":")" + accented + R"("})", 200, ""},
      {"GET", "/api/search?q=" + accented + "e", "", 400, "Query too long (max 500 characters)."},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = search(c.method, c.target, c.body);
    EXPECT_EQ(answer.statusCode, c.status) << c.target.substr(0, 40) << " " << c.body.substr(0, 40);
    if (!c.error.empty()) {
      EXPECT_EQ(bodyOf(answer)["error"], c.error) << c.target.substr(0, 40);
    }
  }
  // The query is valid, so the method alone is what gets this refused.
  const HTTPResponse put = search("PUT", "/api/search?q=budget");
  EXPECT_EQ(put.statusCode, 405);
  EXPECT_EQ(put.headers.at("Allow"), "GET, POST");
  EXPECT_EQ(put.body, R"({"error":"Method Not Allowed"})");
}

TEST_F(SearchAPITest, FullTextSearchOfTheActiveSourcesWithScopesAndEchoedHeaders) {
  const auto all = page(mcp("GET", "/api/search?q=budget"));
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{travel, budget}));  // newest first, inactive left out
  EXPECT_EQ(all->totalItems, 2);
  EXPECT_EQ(all->requestedScope, "summary");
  EXPECT_EQ(all->effectiveScope, "summary");
  EXPECT_FALSE(all->fallbackReason.has_value());
  EXPECT_FALSE(all->autoRouteReason.has_value());
  // Item 1 is budget, which does have a stored summary: summaries are left out unless a header
  // asks for them.
  EXPECT_FALSE(all->days.at(0).parts.at(0).items.at(1).summary.has_value());

  // The scope "Tags" is answered as "summary" in both fields, and the source given in the body
  // narrows the two hits to the one from mail:b.
  const auto tags = page(search("POST", "/api/search?scope=Tags", R"({"query":"budget","source":"mail:b"})"));
  EXPECT_EQ(ids(*tags), (std::vector<std::int64_t>{travel}));
  EXPECT_EQ(tags->requestedScope, "summary");
  EXPECT_EQ(tags->effectiveScope, "summary");

  // "rome" stands in the body of the travel item and not in its title, so these two scopes must
  // disagree.
  const auto titles = page(search("GET", "/api/search?q=rome&scope=titles"));
  EXPECT_TRUE(ids(*titles).empty());
  EXPECT_EQ(titles->effectiveScope, "titles");
  const auto content = page(search("GET", "/api/search?q=rome&scope=content"));
  EXPECT_EQ(ids(*content), (std::vector<std::int64_t>{travel}));
  EXPECT_EQ(content->effectiveScope, "content");

  // The URL query wins over the body's; the headers adjust the answer.
  const auto echoed = page(search("POST", "/api/search?q=plan&pageSize=1", R"({"query":"garden"})",
                                  {{"x-zel-mcp-requested-scope", " Semantic "},
                                   {"x-zel-mcp-auto-route-reason", "Short_Query"},
                                   {"x-zel-mcp-include-summaries", "yes"}}));
  // "plan" from the URL finds budget; had the body's "garden" been used, the hit would be the
  // Garden item.
  EXPECT_EQ(ids(*echoed), (std::vector<std::int64_t>{budget}));
  EXPECT_EQ(echoed->pageSize, 1);
  // The header value is trimmed and put in lower case before it is echoed.
  EXPECT_EQ(echoed->requestedScope, "semantic");
  EXPECT_EQ(echoed->autoRouteReason, "short_query");
  EXPECT_EQ(echoed->days.at(0).parts.at(0).items.at(0).summary, "About money");
  EXPECT_EQ(echoed->days.at(0).parts.at(0).items.at(0).summaryConfidence, 0.9);
  // Neither value is fit to echo: one has a hyphen, the other is 65 characters long. They are
  // ignored without failing the search, so the requested scope falls back to "summary" and the
  // reason stays absent.
  const auto dropped = page(search("GET", "/api/search?q=plan", "",
                                   {{"x-zel-mcp-requested-scope", "semantic-search"},
                                    {"x-zel-mcp-auto-route-reason", std::string(65, 'a')}}));
  EXPECT_EQ(dropped->requestedScope, "summary");
  EXPECT_FALSE(dropped->autoRouteReason.has_value());

  const HTTPResponse inactive = search("GET", "/api/search?q=budget&source=folder:off");
  EXPECT_EQ(inactive.statusCode, 400);
  EXPECT_EQ(inactive.body, R"({"error":"Source is not active."})");
  exec("UPDATE sources SET is_active = 0");
  // With no active source left, the answer is an empty first page and not an error, and totalPages
  // is 1, not 0.
  EXPECT_EQ(search("GET", "/api/search?q=budget&pageSize=3").body,
            R"({"days":[],"page":1,"pageSize":3,"totalItems":0,"totalPages":1})");
}

TEST_F(SearchAPITest, AWordHoldingNothingTheIndexKeepsAsksForNothingInEveryScope) {
  const auto at = newYork("2024-05-02 09:00");
  // Both items hold the very symbols that are searched for, the ampersand and plus sign in the
  // titles and an en dash in a body, so a symbol that finds nothing is not explained by its
  // absence from the text.
  const std::int64_t salt = addItem(1, "salt", at, "Salt & Pepper_notes", "seasoning for two");
  const std::int64_t rock = addItem(1, "rock", at + 1h, "Rock + Roll", "tour \u2013 2021");
  apiKey.reset();  // the semantic scope falls back to the text search
  struct Case {
    std::string query;  // percent-encoded
    std::vector<std::int64_t> expected;
  };
  // Symbols beside words are ignored, wherever they stand and in whatever order the words come:
  // "Roll / Rock –" still finds rock. A query of symbols alone, even behind "title:", must find
  // nothing instead of the whole library.
  const std::vector<Case> cases = {
      {"Salt%20%26%20Pepper_notes", {salt}},
      {"%26%20Pepper_notes%20%2B", {salt}},
      {"Rock%20%2B%20Roll", {rock}},
      {"Roll%20%2F%20Rock%20%E2%80%93", {rock}},
      {"%26", {}},
      {"%26%20%2B%20%2F%20%E2%80%93%20%F0%9F%8E%89", {}},
      {"title%3A%26", {}},
  };
  for (const char* scope : {"titles", "summary", "content", "semantic"}) {
    for (const Case& c : cases) {
      const auto found = page(search("GET", "/api/search?q=" + c.query + "&scope=" + scope));
      ASSERT_TRUE(found) << scope << " " << c.query;
      EXPECT_EQ(ids(*found), c.expected) << scope << " " << c.query;
      // The total has to agree with the list, so a count that treats the symbols differently from
      // the search is noticed.
      EXPECT_EQ(found->totalItems, static_cast<std::int64_t>(c.expected.size())) << scope << " " << c.query;
    }
  }
  // In a JSON body the ampersand is plain text, so the same query is tried without
  // percent-encoding.
  const auto posted =
      page(search("POST", "/api/search", R"({"query":"Salt & Pepper_notes","scope":"titles"})"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(ids(*posted), (std::vector<std::int64_t>{salt}));
}

TEST_F(SearchAPITest, SemanticHitsAreRankedAcrossPages) {
  addRankedItems(200);
  const auto first = page(search("GET", "/api/search?q=ranked%20notes&scope=semantic&pageSize=100"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->effectiveScope, "semantic");
  EXPECT_EQ(first->requestedScope, "semantic");
  EXPECT_EQ(first->totalItems, 200);
  EXPECT_EQ(first->totalPages, 2);
  std::vector<std::int64_t> expected;
  // Ranks start at 1 and run on over the pages: 1 to 100 here, 101 to 200 on the second.
  for (int rank = 1; rank <= 100; ++rank) expected.push_back(rank);
  EXPECT_EQ(ranks(*first), expected);
  // The best match is also the oldest ranked item, so newest-first order would put the wrong item
  // here.
  EXPECT_EQ(ids(*first).front(), rankedIds.front());
  EXPECT_TRUE(first->days.at(0).parts.at(0).items.at(0).relevanceScore.has_value());

  const auto second = page(search("GET", "/api/search?q=ranked%20notes&scope=semantic&pageSize=100&page=2"));
  for (auto& rank : expected) rank += 100;
  EXPECT_EQ(ranks(*second), expected);
  EXPECT_EQ(ids(*second).back(), rankedIds.back());
}

TEST_F(SearchAPITest, SemanticFailuresFallBackToTextSearch) {
  int mismatchNotices = 0;
  auto observation = notices.addObserver(std::string(quorvelEmbeddingSpaceMismatchDetected),
                                         [&](const auto&) { ++mismatchNotices; });
  testing_support::ScopedLogLevel level(LogLevel::full);

  // The embedder's failure is what sends the search to its text fall-back; this error type has its
  // own reason and also posts the notice counted above.
  embedError = std::make_exception_ptr(ChunkStore::EmbeddingSpaceMismatchError("model-a", 2, "model-b", 3));
  ::testing::internal::CaptureStdout();
  const auto mismatch = page(search("GET", "/api/search?q=budget&scope=semantic"));
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(ids(*mismatch), (std::vector<std::int64_t>{travel, budget}));
  EXPECT_EQ(mismatch->fallbackReason, "embedding_space_mismatch");
  EXPECT_EQ(mismatch->effectiveScope, "summary");
  EXPECT_EQ(mismatch->requestedScope, "semantic");
  EXPECT_EQ(mismatchNotices, 1);
  const std::string warning = "Semantic search failed (Embedding model mismatch. Expected ";
  const auto where = output.find(warning);
  EXPECT_NE(where, std::string::npos) << output;
  // Searching again from one character past the first hit shows that the warning was written once.
  EXPECT_EQ(output.find(warning, where + 1), std::string::npos) << output;
  EXPECT_NE(output.find("); falling back to text search."), std::string::npos) << output;

  embedError = std::make_exception_ptr(std::runtime_error("helper gone"));
  const auto failed = page(search("GET", "/api/search?q=budget&scope=semantic"));
  EXPECT_EQ(failed->fallbackReason, "semantic_search_failed");
  EXPECT_EQ(ids(*failed).size(), 2u);
  // Still 1: an ordinary failure falls back in the same way but posts no mismatch notice.
  EXPECT_EQ(mismatchNotices, 1);

  // The error is cleared so that the missing key is the one cause left for the fall-back.
  embedError = nullptr;
  apiKey.reset();
  const auto noKey = page(search("GET", "/api/search?q=budget&scope=semantic"));
  EXPECT_EQ(noKey->fallbackReason, "missing_openrouter_api_key");
  EXPECT_EQ(noKey->effectiveScope, "summary");
  EXPECT_EQ(ids(*noKey).size(), 2u);
}

TEST_F(SearchAPITest, ASearchStillRunningAfter20SecondsTimesOut) {
  // The embedder would take three times the limit, so it is the limit that ends the search. The
  // clock is manual, and the test does not really wait.
  embedDelay = 60s;
  testing_support::ScopedLogLevel level(LogLevel::full);
  ::testing::internal::CaptureStdout();
  // The request outlives the suspended handler, which holds it by reference.
  const HTTPRequest request = apiRequest("GET", "/api/search?q=budget&scope=semantic");
  auto pending = start(server->handleSearchAPI(request));
  manual.runUntilIdle();
  ASSERT_FALSE(pending->finished);
  // Shows that the search is suspended inside the embedding step, so the timeout below cuts off
  // work that had begun.
  ASSERT_EQ(embedded.size(), 1u);
  // Moving the clock resumes nothing by itself; runUntilIdle() then lets whatever is due run. The
  // pair 19.9 and 20 pins the limit from both sides.
  at(19.9);
  manual.runUntilIdle();
  EXPECT_FALSE(pending->finished);
  at(20);
  manual.runUntilIdle();
  ASSERT_TRUE(pending->finished);
  const HTTPResponse answer = pending->get();
  EXPECT_EQ(answer.statusCode, 504);
  EXPECT_EQ(answer.body, R"({"error":"Search timed out."})");
  // The cut-off search is no semantic failure: no warning, no text search after it.
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("Semantic search failed"), std::string::npos) << output;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
