// The clean view of one item: which items it applies to, the label cache and view mode in the item's
// metadata on a real database file, what is shown, and labelling runs with a scripted model.
#include "sources/extraction/HTMLCleanViewService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/Regex.h"
#include "platform/Crypto.h"
#include "sources/extraction/HTMLCleanViewTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CapturedLog;
using testing_support::CleanViewWorld;
using testing_support::FakeModel;
using testing_support::infoLine;

// Checks how HTMLCleanViewService decides, caches and shows the clean view of an item, using one
// page of three blocks, b0001 to b0003. The first tests call its plain functions with literal
// metadata. The fixture tests run its coroutines against a database: a run uses a cached clean
// text that still fits the content, and otherwise asks the scripted model for labels, stores them
// under "htmlCleanView" in the item's metadata and returns the remaining text. The view mode is a
// separate key, "htmlOriginalViewMode", so cache and mode can change independently.
constexpr std::string_view kPage = "Menu\n\nArticle body\n\nFooter";
constexpr std::int64_t kItem = 42;

// The digest covers the exact bytes of the page, which is what the service compares with when the
// caller passes no hash.
std::string pageHash() { return platform::sha256Hex(kPage); }

// Builds a cache entry that applies to content with the given hash. The three versions and the
// hash must match for it to count; the model and the creation time are only recorded. Each row of
// "remove" holds a block id, a label and a score.
json cacheFor(const std::string& hash, json remove) {
  return {{"version", 1},
          {"contentHash", hash},
          {"segmenterVersion", 1},
          {"promptVersion", 1},
          {"model", "m"},
          {"createdAt", "2024-01-01T00:00:00Z"},
          {"remove", std::move(remove)}};
}
// Removing the first and third blocks leaves "Article body", the result expected wherever this
// list is in force.
json menuAndFooter() { return json::parse(R"([["b0001","nav",0.9],["b0003","footer",0.95]])"); }
json metadataWithCache(json cache) { return {{"htmlCleanView", std::move(cache)}}; }

// ---- Which items --------------------------------------------------------------------------------------

TEST(HTMLCleanViewService, HTMLDerivedItemsAreClipsExtractedPagesAndHTMLFiles) {
  // The source type, the path and the metadata are each optional, so a case can show which of them
  // decides.
  struct Case {
    const char* name;
    std::optional<std::string> sourceType;
    std::optional<std::string> filePath;
    std::optional<json> metadata;
    bool derived;
  };
  const json extracted = {{"htmlExtracted", true}};
  // The source type is looked at first: "chrome" is enough by itself, while "feedbin" and "mail"
  // rule an item out whatever else it has. For other types, either metadata key will do, but only
  // with the right JSON type: Boolean true for "htmlExtracted", a number above zero for
  // "htmlExtractionVersion". Failing that, the file's last extension decides, without regard to
  // case, so "x.HTM" counts and "page.html.txt" does not.
  const std::vector<Case> cases = {
      {"a Browser Clips item without metadata", "chrome", std::nullopt, std::nullopt, true},
      {"a Feedbin item, even extracted", "feedbin", "a.html", extracted, false},
      {"a Mail item, even extracted", "mail", std::nullopt, json{{"htmlExtractionVersion", 3}}, false},
      {"an extraction version above zero", "folder", "a.txt", json{{"htmlExtractionVersion", 1}}, true},
      {"an extraction version of zero", "folder", "a.txt", json{{"htmlExtractionVersion", 0}}, false},
      {"an extraction version as text", "folder", "a.txt", json{{"htmlExtractionVersion", "2"}}, false},
      {"extracted", "folder", std::nullopt, extracted, true},
      {"extracted false", "folder", "a.txt", json{{"htmlExtracted", false}}, false},
      {"extracted as a number", "folder", "a.txt", json{{"htmlExtracted", 1}}, false},
      {"an extension in capitals", "folder", "/docs/x.HTM", std::nullopt, true},
      {"html", std::nullopt, "/docs/page.html", std::nullopt, true},
      {"no path", "folder", std::nullopt, std::nullopt, false},
      {"another extension", "folder", "/docs/page.html.txt", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTMLCleanViewService::isHTMLDerived(c.sourceType, c.filePath, c.metadata), c.derived) << c.name;
  }
}

// ---- The cache and what is shown ---------------------------------------------------------------------

TEST(HTMLCleanViewService, ACacheCountsOnlyWithVersionOneAndTheSameHashAndUsesWhatItValidlyHolds) {
  struct Case {
    const char* name;
    json cache;
    std::optional<std::string> clean;
  };
  const std::string hash = pageHash();
  // Starts from a valid cache and replaces a single key, so a case can fail for one reason only.
  const auto changed = [&](const char* key, json value) {
    json cache = cacheFor(hash, menuAndFooter());
    cache[key] = std::move(value);
    return cache;
  };
  // The key is erased because a null value would be a different case from a missing one.
  json withoutRemove = cacheFor(hash, {});
  withoutRemove.erase("remove");
  json withoutSegmenter = cacheFor(hash, menuAndFooter());
  withoutSegmenter.erase("segmenterVersion");
  // The page already has single blank lines between its blocks, so joining all of them gives it
  // back exactly. In the table this means that the cache counts but removes nothing, whereas
  // nullopt means that there is no cached clean text to use.
  const std::string all = std::string(kPage);
  // Two kinds of damage to "remove" are treated differently. An element that is not a list spoils
  // the whole list, so even the valid b0001 row beside "b0003" has no effect. A list with bad
  // contents is skipped by itself: a score of 0.5, an unknown label, a score given as text or
  // Boolean and a missing score all drop out, and only the b0003 row with 0.9 applies. Removing
  // every block gives nullopt, not an empty text.
  const std::vector<Case> cases = {
      {"valid", cacheFor(hash, menuAndFooter()), "Article body"},
      {"prompt version 2", changed("promptVersion", 2), std::nullopt},
      {"version as text", changed("version", "1"), std::nullopt},
      {"version as a Boolean", changed("version", true), std::nullopt},
      {"version written 1.0", changed("version", 1.0), "Article body"},
      {"no segmenter version", withoutSegmenter, std::nullopt},
      {"another hash", changed("contentHash", platform::sha256Hex("other")), std::nullopt},
      {"the model and age are not compared", changed("model", "other/model"), "Article body"},
      {"no remove list", withoutRemove, all},
      {"remove is no list", changed("remove", json::object()), all},
      {"remove holds something else than lists",
       changed("remove", json::parse(R"([["b0001","nav",0.9],"b0003"])")), all},
      {"weak, unknown and malformed rows are skipped",
       changed("remove", json::parse(R"([["b0001","nav",0.5],["b0001","menu",0.99],["b0001","nav","0.9"],
                                         ["b0001","nav",true],["b0001","nav"],["b0003","footer",0.9]])")),
       "Menu\n\nArticle body"},
      {"ids no block has", changed("remove", json::parse(R"([["b0042","nav",0.9]])")), all},
      {"every block removed", changed("remove", json::parse(R"([["b0001","nav",0.9],["b0002","nav",0.9],
                                                              ["b0003","nav",0.9]])")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, metadataWithCache(c.cache), std::nullopt), c.clean)
        << c.name;
  }
  // A cache that is not an object, or no metadata at all, is treated as no cache and does not
  // throw.
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, json{{"htmlCleanView", "x"}}, std::nullopt),
            std::nullopt);
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, std::nullopt, std::nullopt), std::nullopt);
}

TEST(HTMLCleanViewService, TheContentHashIsTheCallersTrimmedOrTheContentsSHA256) {
  EXPECT_EQ(HTMLCleanViewService::resolvedContentHash("x", std::nullopt),
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  // A hash that is blank after trimming counts as not given, so the content is hashed.
  EXPECT_EQ(HTMLCleanViewService::resolvedContentHash("x", " \n "),
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_EQ(HTMLCleanViewService::resolvedContentHash("x", " abc\n"), "abc");

  // A hash from the caller is taken at its word: "stored-hash" is no digest of the page, yet the
  // cache applies because the two strings agree. With nullopt the page is hashed, the digest
  // differs and the same cache is ignored.
  const json stored = metadataWithCache(cacheFor("stored-hash", menuAndFooter()));
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, stored, " stored-hash\t"), "Article body");
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, stored, std::nullopt), std::nullopt);
  // Without a hash from the caller, one changed character makes the cache stop applying.
  const json computed = metadataWithCache(cacheFor(pageHash(), menuAndFooter()));
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, computed, ""), "Article body");
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText("Menu\n\nArticle body\n\nFooteR", computed, ""),
            std::nullopt);
}

// The returned mode is the one actually shown, which can differ from the stored one, and the flag
// tells whether a cached clean text exists even when the full page is shown.
TEST(HTMLCleanViewService, TheCleanTextIsShownOnlyInCleanModeWithACachedCleanText) {
  using Display = HTMLCleanViewService::DisplayContent;
  const json cache = cacheFor(pageHash(), menuAndFooter());
  // The score is written as the integer 1 here and is accepted like a fraction.
  const json removesAll =
      cacheFor(pageHash(), json::parse(R"([["b0001","ad",1],["b0002","ad",1],["b0003","ad",1]])"));
  const std::string page(kPage);
  struct Case {
    const char* name;
    json metadata;
    Display shown;
  };
  // The stored mode is trimmed and compared without regard to case, so " Clean \n" selects the
  // clean text. Anything else, whether "clean!", a number or no value, means full. In the last two
  // cases the item asks for clean but there is no clean text to show, so the full page comes back
  // with the flag false.
  const std::vector<Case> cases = {
      {"clean",
       {{"htmlCleanView", cache}, {"htmlOriginalViewMode", "clean"}},
       {"Article body", HTMLOriginalViewMode::clean, true}},
      {"clean with a capital and spaces",
       {{"htmlCleanView", cache}, {"htmlOriginalViewMode", " Clean \n"}},
       {"Article body", HTMLOriginalViewMode::clean, true}},
      {"clean with an exclamation mark",
       {{"htmlCleanView", cache}, {"htmlOriginalViewMode", "clean!"}},
       {page, HTMLOriginalViewMode::full, true}},
      {"a number",
       {{"htmlCleanView", cache}, {"htmlOriginalViewMode", 1}},
       {page, HTMLOriginalViewMode::full, true}},
      {"full",
       {{"htmlCleanView", cache}, {"htmlOriginalViewMode", "full"}},
       {page, HTMLOriginalViewMode::full, true}},
      {"no mode", {{"htmlCleanView", cache}}, {page, HTMLOriginalViewMode::full, true}},
      {"clean without a cache",
       {{"htmlOriginalViewMode", "clean"}},
       {page, HTMLOriginalViewMode::full, false}},
      {"clean with labels for every block",
       {{"htmlCleanView", removesAll}, {"htmlOriginalViewMode", "clean"}},
       {page, HTMLOriginalViewMode::full, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTMLCleanViewService::preferredDisplayContent(kPage, c.metadata, std::nullopt), c.shown)
        << c.name;
  }
}

// ---- Stored state on the database ---------------------------------------------------------------------

class HTMLCleanViewServiceWorld : public ::testing::Test {
 protected:
  // Reads the item's metadata from the database at every call, so a second run sees the cache that
  // the first one stored. An error in the run is rethrown here, and a run that still waits on the
  // clock is an error too.
  std::string run(bool persistMode = false) {
    return world.run(HTMLCleanViewService::runCleanView(
        kItem, std::string(kPage), world.storedMetadata(kItem), std::nullopt, world.db.db(), persistMode,
        world.model.replacement(), world.environment()));
  }
  // For runs that fail or wait: errors are kept in the outcome instead of being thrown, and the
  // run may still be unfinished on return. Without a completion the service falls back to its
  // registered default request.
  std::shared_ptr<testing_support::OperationOutcome<std::string>> startRun(
      std::optional<std::string> content = std::nullopt,
      HTMLCleanViewService::ReplacementCompletion completion = nullptr) {
    return world.start(HTMLCleanViewService::runCleanView(
        kItem, content.value_or(std::string(kPage)), world.storedMetadata(kItem), std::nullopt, world.db.db(),
        false, std::move(completion), world.environment()));
  }

  // GoogleTest makes a new fixture object for each test, so database, clock, settings and model
  // start afresh.
  CleanViewWorld world;
};

TEST_F(HTMLCleanViewServiceWorld, PersistsChangeOnlyTheirOwnKeysAndReplaceTheWholeCache) {
  // The "stale" key inside the old cache shows whether a later store replaces the cache or merges
  // into it; the other keys must survive both calls.
  world.addItem(
      kItem, kPage,
      json{{"url", "https://example.com/a"}, {"htmlCleanView", {{"stale", true}}}, {"htmlExtracted", true}});
  world.run(HTMLCleanViewService::persistMode(kItem, HTMLOriginalViewMode::clean, world.db.db()));
  EXPECT_EQ(world.storedMetadata(kItem), (json{{"url", "https://example.com/a"},
                                               {"htmlCleanView", {{"stale", true}}},
                                               {"htmlExtracted", true},
                                               {"htmlOriginalViewMode", "clean"}}));

  HTMLCleanViewRunDiagnostics diagnostics;
  diagnostics.runId = "item-42-ABCDEF01";
  world.run(HTMLCleanViewService::persistCleanCache(kItem, "hash", {{"b0002", "ad", 0.9}}, diagnostics,
                                                    HTMLOriginalViewMode::full, world.db.db(), &world.clock));
  const json stored = world.storedMetadata(kItem);
  // The whole object is compared, so a leftover "stale" key would fail here. The creation time
  // comes from the manual clock, which has not moved.
  EXPECT_EQ(stored["htmlCleanView"], (json{{"version", 1},
                                           {"contentHash", "hash"},
                                           {"segmenterVersion", 1},
                                           {"promptVersion", 1},
                                           {"model", "deepseek/deepseek-v4-flash"},
                                           {"createdAt", "2024-05-01T12:34:56Z"},
                                           {"remove", json::parse(R"([["b0002","ad",0.9]])")},
                                           {"diagnostics", diagnostics.metadataObject()}}));
  EXPECT_EQ(stored["htmlOriginalViewMode"], "full");
  EXPECT_EQ(stored["url"], "https://example.com/a");

  // Without diagnostics or a mode, neither is written.
  world.run(HTMLCleanViewService::persistCleanCache(kItem, "hash2", {}, std::nullopt, std::nullopt,
                                                    world.db.db(), &world.clock));
  // The diagnostics of the first store are gone because the cache is replaced as a whole, while
  // the mode lies outside it and stays "full". No labels are stored as an empty list, not as null.
  const json again = world.storedMetadata(kItem);
  EXPECT_FALSE(again["htmlCleanView"].contains("diagnostics"));
  EXPECT_EQ(again["htmlCleanView"]["remove"], json::array());
  EXPECT_EQ(again["htmlOriginalViewMode"], "full");
}

TEST_F(HTMLCleanViewServiceWorld, PersistsLeaveMissingAndDeletedItemsAlone) {
  world.addItem(7, kPage);
  // The row stays in the table and is only marked as deleted, so a write that matched on the id
  // alone would still reach it.
  world.exec("UPDATE items SET deleted = 1 WHERE id = 7;");
  world.run(HTMLCleanViewService::persistMode(7, HTMLOriginalViewMode::clean, world.db.db()));
  world.run(HTMLCleanViewService::persistCleanCache(8, "h", {}, std::nullopt, HTMLOriginalViewMode::clean,
                                                    world.db.db(), &world.clock));
  EXPECT_EQ(testing_support::queryText(world.db.file(), "SELECT IFNULL(metadata_json, 'none') FROM items"),
            "none");
  // Item 8 does not exist, and storing a cache for it must not create a row.
  EXPECT_EQ(testing_support::queryText(world.db.file(), "SELECT COUNT(*) FROM items"), "1");
}

TEST_F(HTMLCleanViewServiceWorld, AModeChangeAndACacheStoreThatOverlapBothSurvive) {
  // The "url" key stands for metadata that neither operation owns.
  world.addItem(kItem, kPage, json{{"url", "u"}});
  // Both start before either reaches the database.
  auto mode =
      world.launch(HTMLCleanViewService::persistMode(kItem, HTMLOriginalViewMode::full, world.db.db()));
  auto cache = world.launch(HTMLCleanViewService::persistCleanCache(
      kItem, "h", {}, std::nullopt, std::nullopt, world.db.db(), &world.clock));
  // Both operations advance together from here. If either wrote back metadata it had read before
  // the other's write, the other's key would be lost.
  world.manual.runUntilIdle();
  ASSERT_TRUE(mode->finished && cache->finished);
  const json stored = world.storedMetadata(kItem);
  EXPECT_EQ(stored["htmlOriginalViewMode"], "full");
  EXPECT_EQ(stored["htmlCleanView"]["contentHash"], "h");
  EXPECT_EQ(stored["url"], "u");
}

// ---- Labelling runs ---------------------------------------------------------------------------------

TEST_F(HTMLCleanViewServiceWorld, ARunStoresItsLabelsAndReturnsTheCleanText) {
  // Both passes use the same item id, so the row and the recorded calls are cleared first;
  // otherwise the second pass would find the first one's cache and make no request.
  for (const bool persistMode : {false, true}) {
    world.exec("DELETE FROM items;");
    world.addItem(kItem, kPage, json{{"url", "u"}});
    world.model.calls.clear();
    world.model.script = [](const FakeModel::Call&) {
      return FakeModel::answer(R"({"remove":[["b0001","nav",0.9],["b0003","footer",0.95]]})");
    };
    std::string clean;
    const CapturedLog log([&] { clean = run(persistMode); });
    EXPECT_EQ(clean, "Article body");
    ASSERT_EQ(world.model.calls.size(), 1u);
    EXPECT_EQ(world.model.calls[0].maxTokens, 512);
    // A replacement gets no trace.
    EXPECT_EQ(world.model.calls[0].trace, "");

    const json stored = world.storedMetadata(kItem);
    const json& cache = stored["htmlCleanView"];
    EXPECT_EQ(cache["contentHash"], pageHash());
    EXPECT_EQ(cache["remove"], menuAndFooter());
    EXPECT_EQ(cache["createdAt"], "2024-05-01T12:34:56Z");
    EXPECT_EQ(cache["model"], "deepseek/deepseek-v4-flash");
    // The end of the run id differs from run to run, so it is read back from the stored
    // diagnostics, checked for its form and then used to build the expected log lines.
    const std::string runId = cache["diagnostics"]["runId"].get<std::string>();
    EXPECT_TRUE(Regex("^item-42-[0-9A-F]{8}$").containsMatch(runId)) << runId;
    EXPECT_EQ(cache["diagnostics"]["blockCount"], 3);
    // The page is plain ASCII, so its size in bytes equals its characters: 4 + 2 + 12 + 2 + 6 =
    // 26, the same number as in the start line of the log.
    EXPECT_EQ(cache["diagnostics"]["sourceCharacters"], kPage.size());
    // With persistMode off the key must be absent, not merely hold another value.
    EXPECT_EQ(stored.contains("htmlOriginalViewMode"), persistMode);
    if (persistMode) {
      EXPECT_EQ(stored["htmlOriginalViewMode"], "clean");
    }
    EXPECT_EQ(log.lines().front(),
              infoLine("[HTMLCleanView] run=" + runId + " start item=42 chars=26 blocks=3"));
    EXPECT_EQ(log.lines().back(),
              infoLine("[HTMLCleanView] run=" + runId + " complete item=42 removed=2 cleanChars=12"));

    // Shown again from the cache, with no request.
    EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, stored, std::nullopt), "Article body");
    // This run reads the metadata just stored and finds a matching hash, so the number of calls
    // stays at one.
    EXPECT_EQ(run(), "Article body");
    EXPECT_EQ(world.model.calls.size(), 1u);
  }
}

TEST_F(HTMLCleanViewServiceWorld, LabelsForEveryBlockGiveTheContentButNoCachedCleanText) {
  world.addItem(kItem, kPage);
  world.model.script = [](const FakeModel::Call&) {
    return FakeModel::answer(R"({"remove":[["b0001","nav",0.9],["b0002","ad",0.9],["b0003","footer",0.9]]})");
  };
  // With nothing left to show, the run returns the content itself, yet the three labels are still
  // stored. Reading them back gives no clean text, so a cache of this kind does not spare the next
  // request.
  EXPECT_EQ(run(), kPage);
  const json stored = world.storedMetadata(kItem);
  EXPECT_EQ(stored["htmlCleanView"]["remove"].size(), 3u);
  EXPECT_EQ(HTMLCleanViewService::cachedCleanText(kPage, stored, std::nullopt), std::nullopt);
  EXPECT_FALSE(HTMLCleanViewService::preferredDisplayContent(kPage, stored, std::nullopt).hasValidCleanCache);
  // So the next request labels the page again.
  run();
  EXPECT_EQ(world.model.calls.size(), 2u);
}

TEST_F(HTMLCleanViewServiceWorld, ACachedCleanTextNeedsNoKeyButANewRunDoes) {
  // Only the saved-key flag in the settings is turned off; the model could still answer.
  world.settings.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, false);
  EXPECT_FALSE(HTMLCleanViewService::hasOpenRouterKeyHint(&world.settings));

  world.addItem(kItem, kPage, metadataWithCache(cacheFor(pageHash(), menuAndFooter())));
  // A run answered from the cache still stores the mode when asked to.
  EXPECT_EQ(run(true), "Article body");
  EXPECT_EQ(world.storedMetadata(kItem)["htmlOriginalViewMode"], "clean");

  std::shared_ptr<testing_support::OperationOutcome<std::string>> outcome;
  // Different content has a different hash, so the cache does not apply and a new run is needed.
  // The key is required even though a replacement is passed.
  const CapturedLog log([&] { outcome = startRun("Other page", world.model.replacement()); });
  ASSERT_TRUE(outcome->finished);
  EXPECT_EQ(outcome->errorDescription(), "OpenRouter API key required for Clean view.");
  // The run fails before the first request and before its start line is logged.
  EXPECT_TRUE(world.model.calls.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HTMLCleanViewServiceWorld, BlankContentAndFailedRunsStoreNothing) {
  // The hash does not match the page, so the second run below cannot answer from this cache and
  // has to ask the model.
  const json earlier = metadataWithCache(cacheFor("old-hash", menuAndFooter()));
  world.addItem(kItem, kPage, earlier);

  auto blank = startRun(" \n\t", world.model.replacement());
  ASSERT_TRUE(blank->finished);
  EXPECT_EQ(blank->errorDescription(), "No HTML text is available to clean.");

  world.model.script = [](const FakeModel::Call&) { return FakeModel::answer("not json"); };
  auto failed = startRun(std::nullopt, world.model.replacement());
  ASSERT_TRUE(failed->finished);
  EXPECT_TRUE(failed->error);
  // A failed run leaves the previous cache as it was, even though that cache no longer fits the
  // content.
  EXPECT_EQ(world.storedMetadata(kItem), earlier);
}

TEST_F(HTMLCleanViewServiceWorld, WithoutAReplacementTheRegisteredDefaultRequestIsUsed) {
  world.addItem(kItem, kPage);
  // No replacement is passed and no default request is registered at this point.
  auto unavailable = startRun();
  ASSERT_TRUE(unavailable->finished);
  EXPECT_EQ(unavailable->errorDescription(), "Clean view labelling is not available.");

  world.model.script = [](const FakeModel::Call&) {
    // The reply comes only after two seconds on the manual clock, so the run is still waiting when
    // startRun returns.
    FakeModel::Step step = FakeModel::answer(R"({"remove":[]})", 2s);
    step.reply.promptTokens = 100;
    step.reply.provider = "p";
    return step;
  };
  // The registration belongs to the service class, not to this fixture, and the request refers to
  // the model inside this world. It has to be removed before the world is destroyed, and that
  // happens ahead of the first ASSERT that follows, since a failed one would leave the test early.
  HTMLCleanViewService::registerDefaultRequest(world.model.request());
  auto outcome = startRun();
  // Moving the clock by exactly the delay lets the reply through and gives the elapsedMs of 2000
  // checked below.
  world.clock.advance(2s);
  HTMLCleanViewService::registerDefaultRequest(nullptr);
  ASSERT_TRUE(outcome->finished);
  EXPECT_EQ(outcome->value, std::string("Menu\n\nArticle body\n\nFooter"));
  ASSERT_EQ(world.model.calls.size(), 1u);
  const json diagnostics = world.storedMetadata(kItem)["htmlCleanView"]["diagnostics"];
  // Unlike a replacement, the default request receives a trace, made of the run id and the
  // position of the window; three short blocks fit in one window.
  EXPECT_EQ(world.model.calls[0].trace, "run=" + diagnostics["runId"].get<std::string>() + " window=1/1");
  // Of the reply's details only the prompt tokens and the provider were set, and only these
  // appear; values that are not known are left out rather than written as null.
  EXPECT_EQ(diagnostics["windows"],
            json::parse(R"([{"index":1,"elapsedMs":2000,"attempts":1,"promptTokens":100,"provider":"p"}])"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
