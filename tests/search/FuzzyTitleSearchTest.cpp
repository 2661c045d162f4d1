// The fuzzy title search: its pure text helpers against tables of cases, and whole searches over
// items and AI titles written through the stores into a real database file.
#include "search/FuzzyTitleSearch.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/Item.h"
#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "search/SearchTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::ReadQueueStatementTrace;
using testing_support::TestDatabase;
using Strings = std::vector<std::string>;

// "cafe" with a combining acute accent, and "café" with the precomposed letter.
const std::string kDecomposedCafe = "cafe\xCC\x81";
const std::string kComposedCafe = "caf\xC3\xA9";
// A thumbs-up with a skin-tone modifier: two code points, one character.
const std::string kToneThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

// ---- Normalization, tokens and match text ------------------------------------------------------------

struct NormalizeCase {
  std::string text;
  std::string normalized;
  Strings tokens;
};

TEST(FuzzyTitleSearchHelpersTest, NormalizesToLowerCaseLettersAndNumbersSeparatedBySingleSpaces) {
  const std::vector<NormalizeCase> cases = {
      {"Hello,  World!", "hello world", {"hello", "world"}},
      {"!!!", "", {}},
      {"", "", {}},
      {"   \t\n", "", {}},
      {"  Release_v1.2 -- notes ", "release v1 2 notes", {"release", "v1", "2", "notes"}},
      {"Draft 7 draft", "draft 7 draft", {"draft", "7", "draft"}},
      // Canonically equivalent spellings normalize alike, in NFC.
      {"CAFE\xCC\x81 Cr\xC3\xA8me", kComposedCafe + " cr\xC3\xA8me", {kComposedCafe, "cr\xC3\xA8me"}},
      // Letters and numbers of any script; a superscript two is a number.
      {"\xC3\x9C"
       "BER x\xC2\xB2",
       "\xC3\xBC"
       "ber x\xC2\xB2",
       {"\xC3\xBC"
        "ber",
        "x\xC2\xB2"}},
      // Symbols and emoji separate tokens.
      {"ai" + kToneThumb + "ml", "ai ml", {"ai", "ml"}},
  };
  for (const NormalizeCase& c : cases) {
    const std::string normalized = fuzzy::normalizeFuzzyText(c.text);
    EXPECT_EQ(normalized, c.normalized) << c.text;
    EXPECT_EQ(fuzzy::fuzzyTokens(normalized), c.tokens) << c.text;
  }
}

TEST(FuzzyTitleSearchHelpersTest, TokensSplitAtSpacesDroppingEmptyPieces) {
  EXPECT_EQ(fuzzy::fuzzyTokens("  a  bc "), (Strings{"a", "bc"}));
  EXPECT_EQ(fuzzy::fuzzyTokens(""), Strings{});
}

struct TermsCase {
  Strings tokens;
  Strings terms;
};

TEST(FuzzyTitleSearchHelpersTest, TrigramTermsAreSortedDistinctAndNeverSpanTokens) {
  const std::vector<TermsCase> cases = {
      {{"hello", "world"}, {"ell", "hel", "llo", "orl", "rld", "wor"}},
      {{"ai"}, {"ai"}},
      {{"a", "ai", "abc"}, {"a", "abc", "ai"}},
      // Repeated runs and repeated tokens give one term each.
      {{"aaaa", "aaaa"}, {"aaa"}},
      // Runs of three characters, not of three bytes.
      {{kComposedCafe}, {"af\xC3\xA9", "caf"}},
      {{}, {}},
  };
  for (const TermsCase& c : cases) {
    EXPECT_EQ(fuzzy::fuzzyTrigramTerms(c.tokens), c.terms) << testing::PrintToString(c.tokens);
  }
}

TEST(FuzzyTitleSearchHelpersTest, MatchQueryQuotesEveryTermAndJoinsWithOr) {
  const auto query = fuzzy::buildFuzzyMatchQuery("Hello,  World!");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->normalizedText, "hello world");
  EXPECT_EQ(query->tokens, (Strings{"hello", "world"}));
  EXPECT_EQ(query->matchExpression, R"("ell" OR "hel" OR "llo" OR "orl" OR "rld" OR "wor")");

  const auto shortQuery = fuzzy::buildFuzzyMatchQuery("AI");
  ASSERT_TRUE(shortQuery.has_value());
  EXPECT_EQ(shortQuery->matchExpression, R"("ai")");

  // Words that are FTS5 syntax stay quoted terms.
  const auto syntax = fuzzy::buildFuzzyMatchQuery("NOT or");
  ASSERT_TRUE(syntax.has_value());
  EXPECT_EQ(syntax->matchExpression, R"("not" OR "or")");

  for (const std::string text : {"!!!", "", "  ", "--- ... ---"}) {
    EXPECT_FALSE(fuzzy::buildFuzzyMatchQuery(text).has_value()) << text;
  }
}

// ---- Distance, similarity, score and threshold ----------------------------------------------------------

struct DistanceCase {
  std::string a;
  std::string b;
  std::int64_t distance;
  double similarity;
};

TEST(FuzzyTitleSearchHelpersTest, DistanceAndSimilarityCountUserPerceivedCharacters) {
  const std::vector<DistanceCase> cases = {
      {"", "", 0, 1.0},
      {"", "abc", 3, 0.0},
      {"abc", "", 3, 0.0},
      {"abc", "abc", 0, 1.0},
      {"kitten", "sitting", 3, 1.0 - 3.0 / 7.0},
      {"flaw", "lawn", 2, 0.5},
      {"abc", "xyz", 3, 0.0},
      {"helo", "hello", 1, 0.8},
      {kDecomposedCafe, kComposedCafe, 0, 1.0},
      {kDecomposedCafe + "s", kComposedCafe, 1, 0.8},
      // A character of two code points is one substitution, and one character of the length.
      {kToneThumb + "x", "ax", 1, 0.5},
      {kToneThumb, "\xF0\x9F\x91\x8D", 1, 0.0},
  };
  for (const DistanceCase& c : cases) {
    EXPECT_EQ(fuzzy::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(fuzzy::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    EXPECT_DOUBLE_EQ(fuzzy::normalizedLevenshteinSimilarity(c.a, c.b), c.similarity) << c.a << " / " << c.b;
  }
}

struct ScoreCase {
  std::string query;
  std::string candidate;
  double score;
  bool accepted;
};

TEST(FuzzyTitleSearchHelpersTest, CandidateScoreWeighsTokensAndWholeTextAgainstTheThreshold) {
  const std::vector<ScoreCase> cases = {
      // Both tokens 0.8, whole text 1 - 2/11.
      {"helo wrld", "Hello World", 0.8 * 0.8 + 0.2 * (1.0 - 2.0 / 11.0), true},
      // Token 0.8, whole text 1 - 7/11: below the one-token threshold.
      {"helo", "Hello World", 0.8 * 0.8 + 0.2 * (1.0 - 7.0 / 11.0), false},
      // Contained whole: raised to the floor.
      {"hello", "Hello World", 0.98, true},
      {"hello wold", "Hello World", 0.8 * 0.9 + 0.2 * (1.0 - 1.0 / 11.0), true},
      {"hello world", "Hello, World!", 1.0, true},
      {"caf"
       "\xC3\xA9",
       "CAFE\xCC\x81", 1.0, true},
      // A candidate without letters or numbers scores nothing.
      {"hello", "", 0.0, false},
      {"hello", "!!! ???", 0.0, false},
      {"zzzz", "Hello World", 0.0, false},
  };
  for (const ScoreCase& c : cases) {
    const std::string normalized = fuzzy::normalizeFuzzyText(c.query);
    const Strings tokens = fuzzy::fuzzyTokens(normalized);
    const double score = fuzzy::fuzzyCandidateScore(tokens, normalized, c.candidate);
    EXPECT_NEAR(score, c.score, 1e-12) << c.query << " / " << c.candidate;
    EXPECT_EQ(score >= fuzzy::fuzzySimilarityThreshold(tokens), c.accepted)
        << c.query << " / " << c.candidate;
  }
}

TEST(FuzzyTitleSearchHelpersTest, ContainmentFloorExactlyAndOnlyOnWholeCharacters) {
  const double contained = fuzzy::fuzzyCandidateScore({"hello"}, "hello", "Hello World");
  EXPECT_EQ(contained, 0.98);
  // "e" followed by a combining low line (which has no precomposed form) is one character that
  // holds the bytes of "e" without being "e".
  EXPECT_LT(fuzzy::fuzzyCandidateScore({"e"}, "e", "e\xCC\xB2x"), 0.5);
  // A query without tokens contributes no token part and no containment.
  EXPECT_DOUBLE_EQ(fuzzy::fuzzyCandidateScore({}, "", "hello"), 0.0);
}

TEST(FuzzyTitleSearchHelpersTest, ThresholdDependsOnTheNumberOfTokens) {
  EXPECT_EQ(fuzzy::fuzzySimilarityThreshold({}), 0.72);
  EXPECT_EQ(fuzzy::fuzzySimilarityThreshold({"a"}), 0.72);
  EXPECT_EQ(fuzzy::fuzzySimilarityThreshold({"a", "a"}), 0.78);
  EXPECT_EQ(fuzzy::fuzzySimilarityThreshold({"a", "b", "c"}), 0.78);
}

TEST(FuzzyTitleSearchHelpersTest, CandidateCountIsTenPerResultWithinBounds) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {1, 400},
      {200, 2000},
      {1000, 4000},
      {0, 400},
      {-5, 400},
      {40, 400},
      {41, 410},
      {399, 3990},
      {400, 4000},
      {std::numeric_limits<std::int64_t>::max(), 4000},
      {std::numeric_limits<std::int64_t>::min(), 400},
  };
  for (const auto& [limit, count] : cases) EXPECT_EQ(fuzzy::fuzzyCandidateCount(limit), count) << limit;
}

// ---- Searches on a database file ---------------------------------------------------------------------

// Sources "alpha" (1), "beta" (2) and "wide", whose row id needs more than 32 bits.
class FuzzyTitleSearchTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kAlpha = 1;
  static constexpr std::int64_t kBeta = 2;
  static constexpr std::int64_t kWide = 5'000'000'000;

  void SetUp() override {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'alpha', 1), "
          "(2, 'folder', 'beta', 1), (5000000000, 'folder', 'wide', 1);",
          "test.setup");
    });
  }

  // Writes an item through the item store; its row id.
  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId, const std::string& title,
                       double modifiedAt) {
    return testing_support::addSearchItem(db, sourceId, stableId, title, modifiedAt);
  }

  void setAITitle(std::int64_t rowId, const std::string& title) {
    db.onWriteQueue([&] { db->knowledge().setModelTitle(rowId, title, dateFromSecondsSince1970(50)); });
  }

  std::vector<ItemHeader> search(const std::string& text, Strings namespaces, std::int64_t limit = 200) {
    return awaitResult(searchFuzzyTitleItems(db.db(), text, std::move(namespaces), limit));
  }

  static std::vector<std::int64_t> rowIds(const std::vector<ItemHeader>& headers) {
    std::vector<std::int64_t> ids;
    for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
    return ids;
  }

  TestDatabase db;
};

TEST_F(FuzzyTitleSearchTest, FindsByAITitleAndReturnsTheItemsOwnTitle) {
  const std::int64_t draft = addItem(kAlpha, "draft", "Draft 7", 100);
  setAITitle(draft, "Hello World");
  addItem(kAlpha, "other", "Grocery list", 200);

  const std::vector<ItemHeader> headers = search("helo wrld", {"alpha"});

  ASSERT_EQ(headers.size(), 1u);
  const ItemHeader& header = headers[0];
  EXPECT_EQ(header.id, "note:" + std::to_string(draft));
  EXPECT_EQ(header.type, ItemType::note);
  EXPECT_EQ(header.itemId, draft);
  EXPECT_EQ(header.sourceNamespace, "alpha");
  EXPECT_EQ(header.filepath, "draft.md");
  EXPECT_EQ(header.title, "Draft 7");
  EXPECT_EQ(header.modifiedAt, dateFromSecondsSince1970(100));
  EXPECT_EQ(header.wordCount, 3);
}

TEST_F(FuzzyTitleSearchTest, KeepsOnlyCandidatesAtTheThresholdBestFirstThenNewerFirst) {
  const std::int64_t exactOld = addItem(kAlpha, "exact-old", "Hello World", 100);
  const std::int64_t exactNew = addItem(kAlpha, "exact-new", "Hello World", 300);
  const std::int64_t typo = addItem(kAlpha, "typo", "Hello Wold Friend", 400);
  addItem(kAlpha, "far", "Yellow Wild Horses", 500);

  // Equal scores: newer first; a lower score comes after, however new.
  EXPECT_EQ(rowIds(search("hello world", {"alpha"})), (std::vector<std::int64_t>{exactNew, exactOld, typo}));
  // One token below its threshold finds nothing; the whole word is contained and found.
  EXPECT_TRUE(search("helo", {"alpha"}).empty());
  EXPECT_EQ(rowIds(search("hello", {"alpha"})), (std::vector<std::int64_t>{typo, exactNew, exactOld}));
}

TEST_F(FuzzyTitleSearchTest, NeverReturnsDeletedItemsOrItemsOfOtherNamespaces) {
  const std::int64_t kept = addItem(kAlpha, "kept", "Hello World", 100);
  addItem(kAlpha, "removed", "Hello World", 200);
  const std::int64_t hidden = addItem(kAlpha, "hidden", "Hello World", 300);
  const std::int64_t elsewhere = addItem(kBeta, "elsewhere", "Hello World", 400);
  db.onWriteQueue([&] { db->items().deleteItem(kAlpha, "removed"); });
  // Marked deleted on the row alone, its fuzzy row kept; a live item without a fuzzy row keeps the
  // row count in step, so no rebuild drops that row and the statement itself must leave it out.
  db.onWriteQueue([&] {
    db->executeSQLThrowing("UPDATE items SET deleted = 1 WHERE id = " + std::to_string(hidden), "test.setup");
    db->executeSQLThrowing(
        "INSERT INTO items(source_id, item_id, display_name, title, modified_at, word_count, deleted) "
        "VALUES (1, 'unindexed', 'unindexed.md', 'Zebra', 10, 1, 0);",
        "test.setup");
  });

  EXPECT_EQ(rowIds(search("hello world", {"alpha"})), (std::vector<std::int64_t>{kept}));
  const std::vector<ItemHeader> both = search("hello world", {"alpha", "beta", "missing"});
  EXPECT_EQ(rowIds(both), (std::vector<std::int64_t>{elsewhere, kept}));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].sourceNamespace, "beta");
  EXPECT_EQ(both[1].sourceNamespace, "alpha");
  EXPECT_TRUE(search("hello world", {"missing"}).empty());
  EXPECT_EQ(testing_support::queryText(
                db.file(), "SELECT COUNT(*) FROM title_fuzzy_index WHERE rowid = " + std::to_string(hidden)),
            "1");
}

TEST_F(FuzzyTitleSearchTest, BindsEverySourceIdAsInt64InOneStatementWithTheCandidateCount) {
  const std::int64_t wide = addItem(kWide, "wide", "Hello World", 100);
  const std::int64_t alpha = addItem(kAlpha, "alpha", "Hello World", 50);
  ReadQueueStatementTrace trace(db);

  const std::vector<ItemHeader> headers = search("hello world", {"wide", "alpha"}, 200);

  EXPECT_EQ(rowIds(headers), (std::vector<std::int64_t>{wide, alpha}));
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0].sourceNamespace, "wide");
  const Strings statements = trace.expandedContaining("title_fuzzy_index MATCH");
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find("WHERE i.source_id IN (1,5000000000)"), std::string::npos) << statements[0];
  EXPECT_NE(statements[0].find("MATCH '\"ell\" OR \"hel\" OR \"llo\" OR \"orl\" OR \"rld\" OR \"wor\"'"),
            std::string::npos)
      << statements[0];
  EXPECT_NE(statements[0].find("LIMIT 2000"), std::string::npos) << statements[0];
}

TEST_F(FuzzyTitleSearchTest, LimitCutsTheResultAndBelowOneStillReturnsOne) {
  addItem(kAlpha, "one", "Hello World", 100);
  addItem(kAlpha, "two", "Hello World", 200);
  const std::int64_t newest = addItem(kAlpha, "three", "Hello World", 300);
  ReadQueueStatementTrace trace(db);

  EXPECT_EQ(rowIds(search("hello world", {"alpha"}, 0)), (std::vector<std::int64_t>{newest}));
  EXPECT_EQ(rowIds(search("hello world", {"alpha"}, -3)), (std::vector<std::int64_t>{newest}));
  EXPECT_EQ(search("hello world", {"alpha"}, 2).size(), 2u);
  const Strings statements = trace.expandedContaining("title_fuzzy_index MATCH");
  ASSERT_EQ(statements.size(), 3u);
  for (const std::string& sql : statements) EXPECT_NE(sql.find("LIMIT 400"), std::string::npos) << sql;
}

// Runs the search on an io_context only as far as it gets without waiting for anything; its result
// when it finished that way.
std::optional<std::vector<ItemHeader>> resultWithoutWaiting(asio::awaitable<std::vector<ItemHeader>> task) {
  asio::io_context io;
  std::optional<std::vector<ItemHeader>> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, std::vector<ItemHeader> headers) {
    if (!error) result = std::move(headers);
  });
  io.poll();
  return result;
}

TEST(FuzzyTitleSearchStartupTest, EmptyNamespacesOrTextWithoutTokensAnswerBeforeAnyWait) {
  SourcesDatabase::Options options;
  options.holdStartupForTesting = true;
  TestDatabase db(options, false);

  const auto noNamespaces = resultWithoutWaiting(searchFuzzyTitleItems(db.db(), "hello", {}, 200));
  const auto noTokens = resultWithoutWaiting(searchFuzzyTitleItems(db.db(), "!!!", {"alpha"}, 200));
  db->releaseStartupForTesting();

  ASSERT_TRUE(noNamespaces.has_value());
  EXPECT_TRUE(noNamespaces->empty());
  ASSERT_TRUE(noTokens.has_value());
  EXPECT_TRUE(noTokens->empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
