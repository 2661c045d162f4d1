// The choice of the next item and stage: the pure tests it is built from (ready stage, local
// advance, namespace key, rotation order), then the local lane's next candidate over items of a real
// database file: retry deadlines, forced expiry, the manual hold and lane limits, the front queue,
// the preference passes and the per-stage round robin.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/processing/PipelineCandidates.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineSelectionSteps.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using Selection = StrictPipelineOrchestrator::SelectionSteps;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using testing_support::PipelineItemSeed;

constexpr std::int64_t kRetryLimit = 10;
constexpr LaneLimits kOpenLanes{8, 2, 1};

// ---- Pure tests ---------------------------------------------------------------------------------

TEST(CandidateSelectionRulesTest, OnlyTheFourReadyStatesHaveAStage) {
  const std::map<State, std::optional<Stage>> expected = {
      {State::pending, Stage::embeddings},
      {State::embeddingInProgress, std::nullopt},
      {State::embeddingsComplete, Stage::summary},
      {State::summaryInProgress, std::nullopt},
      {State::summaryComplete, Stage::title},
      {State::titleInProgress, std::nullopt},
      {State::titleComplete, Stage::tags},
      {State::tagsInProgress, std::nullopt},
      {State::complete, std::nullopt},
  };
  for (const auto& [state, stage] : expected)
    EXPECT_EQ(Selection::readyStage(state), stage) << toString(state);
}

TEST(CandidateSelectionRulesTest, AStageAdvancesLocallyWhenNoModelHasAnythingLeftToProduce) {
  const DbDate modified = dateFromSecondsSince1970(1'700'000'000);
  PipelineCandidate candidate;
  candidate.item.id = 1;
  candidate.item.modifiedAt = modified;
  candidate.item.content = "Some text";
  candidate.state = State::embeddingsComplete;

  // Everything a summary needs from a model is already stored.
  PipelineSchedulingFacts done;
  done.hasChunks = true;
  done.summaryText = "  A summary\n";
  done.hasModelTitle = true;
  done.hasLLMTags = true;
  done.tagsLLMTimestamp = modified;

  struct Case {
    std::string label;
    Stage stage;
    PipelineSchedulingFacts facts;
    bool local;
  };
  std::vector<Case> cases;
  cases.push_back({"all stored", Stage::summary, done, true});
  auto with = [&](auto change) {
    PipelineSchedulingFacts facts = done;
    change(facts);
    return facts;
  };
  cases.push_back({"no chunks", Stage::summary, with([](auto& f) { f.hasChunks = false; }), false});
  cases.push_back({"blank summary", Stage::summary, with([](auto& f) { f.summaryText = " \n"; }), false});
  cases.push_back({"no summary", Stage::summary, with([](auto& f) { f.summaryText.reset(); }), false});
  cases.push_back({"failed summary", Stage::summary,
                   with([](auto& f) { f.summaryText = " Error: Unable to create summary. "; }), false});
  cases.push_back({"no title", Stage::summary, with([](auto& f) { f.hasModelTitle = false; }), false});
  cases.push_back({"tags older than the item", Stage::summary,
                   with([&](auto& f) { f.tagsLLMTimestamp = modified - std::chrono::seconds(1); }), false});
  cases.push_back({"internal source with chunks", Stage::summary, with([](auto& f) {
                     f.sourceIsInternal = true;
                     f.summaryText.reset();
                     f.hasModelTitle = false;
                   }),
                   true});
  cases.push_back({"internal source without chunks", Stage::summary, with([](auto& f) {
                     f.sourceIsInternal = true;
                     f.hasChunks = false;
                   }),
                   false});
  cases.push_back({"title stored", Stage::title, with([](auto& f) { f.hasChunks = false; }), true});
  cases.push_back({"no title stored", Stage::title, with([](auto& f) { f.hasModelTitle = false; }), false});
  cases.push_back({"tags as new as the item", Stage::tags, done, true});
  cases.push_back(
      {"tags without a time", Stage::tags, with([](auto& f) { f.tagsLLMTimestamp.reset(); }), false});
  cases.push_back({"no model tags", Stage::tags, with([](auto& f) { f.hasLLMTags = false; }), false});
  // Embeddings advance locally only for an item finished as having no usable text.
  cases.push_back(
      {"embeddings of text", Stage::embeddings, with([](auto& f) { f.hasChunks = false; }), false});
  for (const Case& c : cases) {
    EXPECT_EQ(Selection::canAdvanceLocally(c.stage, candidate, c.facts, kRetryLimit), c.local) << c.label;
  }
  PipelineCandidate empty = candidate;
  empty.item.content = "";
  empty.state = State::pending;
  EXPECT_TRUE(Selection::canAdvanceLocally(Stage::embeddings, empty, PipelineSchedulingFacts{}, kRetryLimit));
  PipelineSchedulingFacts chunked;
  chunked.hasChunks = true;
  EXPECT_FALSE(Selection::canAdvanceLocally(Stage::embeddings, empty, chunked, kRetryLimit));
}

TEST(CandidateSelectionRulesTest, TheNamespaceIsTheDeclaredOneElseSourceAndParentFolder) {
  struct Case {
    json metadata;
    std::string displayName;
    std::string key;
  };
  const Case cases[] = {
      {json{{"namespace", "feed:tech"}, {"filepath", "/Notes/a.md"}}, "a.md", "feed:tech"},
      {json{{"namespace", ""}, {"filepath", "/Notes/Projects/plan.md"}}, "plan.md", "7::/Notes/Projects"},
      {json{{"namespace", 3}, {"filepath", "/Notes/Projects/plan.md"}}, "plan.md", "7::/Notes/Projects"},
      {json{{"filepath", "/plan.md"}}, "plan.md", "7::/"},
      // A file path without a folder gives way to the display name's folder.
      {json{{"filepath", "plan.md"}}, "Inbox/plan.md", "7::Inbox"},
      {json{{"filepath", ""}}, "plan.md", "source-7"},
      {json::object(), "plan.md", "source-7"},
      {json::object(), "", "source-7"},
  };
  for (const Case& c : cases) {
    Item item;
    item.sourceId = 7;
    item.displayName = c.displayName;
    item.metadata = c.metadata;
    EXPECT_EQ(Selection::namespaceFor(item), c.key) << c.metadata.dump();
  }
  Item bare;
  bare.sourceId = 7;
  EXPECT_EQ(Selection::namespaceFor(bare), "source-7");
}

TEST(CandidateSelectionRulesTest, TheRotationTakesTheKeyAfterTheLastInCodePointOrder) {
  const std::set<std::string> keys = {"alpha", "Zeta", "\u00e9t\u00e9", "beta"};
  auto after = [&](std::optional<std::string> last) {
    return Selection::selectNextNamespace(keys, last, Stage::summary);
  };
  // Letter case counts: capitals come before small letters, and letters beyond ASCII after both.
  EXPECT_EQ(after(std::nullopt), "Zeta");
  EXPECT_EQ(after("Zeta"), "alpha");
  EXPECT_EQ(after("alpha"), "beta");
  EXPECT_EQ(after("beta"), "\u00e9t\u00e9");
  EXPECT_EQ(after("\u00e9t\u00e9"), "Zeta");
  EXPECT_EQ(after("gone"), "Zeta");
  EXPECT_EQ(Selection::selectNextNamespace({}, "alpha", Stage::tags), std::nullopt);
}

// ---- The local lane's next candidate ------------------------------------------------------------

class CandidateSelectionTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  using Pick = std::pair<std::int64_t, Stage>;

  CandidateSelectionTest() { create(); }

  // A note of the folder source in the state, in the folder, modified at the given second.
  PipelineItemSeed note(std::int64_t id, State state, const std::string& folder = "/Notes",
                        double modifiedAt = 1'700'000'000) {
    return testing_support::folderNote(id, state, folder, modifiedAt);
  }

  std::optional<Pick> next(LaneLimits limits = kOpenLanes, std::set<std::int64_t> excluding = {}) {
    const std::optional<Selection::Pick<PipelineCandidate>> found = runOnOrchestrator(
        Selection::nextCandidate(*orchestrator, clock.wallNow(), limits, deferral, std::move(excluding)));
    if (!found) return std::nullopt;
    return Pick{*found->first.item.id, found->second};
  }

  // A forced request expiring after the given time from now.
  void force(std::int64_t id, std::chrono::seconds ttl = 30s) {
    onQueue([&] { state().forcedLLM[id] = clock.wallNow() + ttl; });
  }
  void queueFront(std::vector<std::int64_t> ids) {
    onQueue([&] { state().frontLLMQueue = std::move(ids); });
  }
  std::vector<std::int64_t> frontQueue() {
    return onQueue([&] { return state().frontLLMQueue; });
  }
  bool isForced(std::int64_t id) {
    return onQueue([&] { return state().forcedLLM.contains(id); });
  }
  std::uint64_t kickVersion() {
    return onQueue([&] { return state().kickVersion; });
  }
  bool pendingKick() {
    return onQueue([&] { return state().pendingKick; });
  }

  // What a call reads back as the shortest wait until a skipped deadline.
  std::optional<double> deferral;
};

TEST_F(CandidateSelectionTest, NoReadyItemsGiveNothingAndLeaveNoKick) {
  addItem(note(1, State::complete));
  addItem(note(2, State::summaryInProgress));
  deferral = 7;
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(deferral, 7);
  EXPECT_EQ(kickVersion(), 0u);
  EXPECT_FALSE(pendingKick());
}

TEST_F(CandidateSelectionTest, RetryDeadlinesAheadDeferTheCallByTheShortestWait) {
  PipelineItemSeed late = note(1, State::embeddingsComplete);
  late.summaryNotBefore = nowSeconds() + 30;
  addItem(late);
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(deferral, 30);

  PipelineItemSeed sooner = note(2, State::pending);
  sooner.embeddingNotBefore = nowSeconds() + 10;
  addItem(sooner);
  deferral.reset();
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(deferral, 10);
  // A caller's shorter wait stays.
  deferral = 5;
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(deferral, 5);
  EXPECT_EQ(kickVersion(), 0u);

  // Another stage's deadline does not hold the item back, and a deadline that has come does not.
  PipelineItemSeed due = note(3, State::summaryComplete);
  due.summaryNotBefore = nowSeconds() + 60;
  due.titleNotBefore = nowSeconds();
  addItem(due);
  deferral.reset();
  EXPECT_EQ(next(), (Pick{3, Stage::title}));
  EXPECT_EQ(deferral, 10);
}

TEST_F(CandidateSelectionTest, AForcedRequestExpiringNowDropsItsEntriesAndSkipsTheItemForOneCall) {
  addItem(note(1, State::embeddingsComplete, "/A", 1'700'000'100));
  addItem(note(2, State::embeddingsComplete, "/A", 1'700'000'000));
  force(1, 0s);
  force(2);
  queueFront({2, 1, 1});

  // Item 2 is served from the head of the queue; item 1's entries went with its request.
  EXPECT_EQ(next(), (Pick{2, Stage::summary}));
  EXPECT_FALSE(isForced(1));
  EXPECT_EQ(frontQueue(), std::vector<std::int64_t>{});
  // The next call considers item 1 like any other: the newer of the two.
  onQueue([&] { state().forcedLLM.clear(); });
  EXPECT_EQ(next(), (Pick{1, Stage::summary}));
}

TEST_F(CandidateSelectionTest, TheManualHoldLeavesOnlyWorkThatNeedsNoModel) {
  // A summary-ready page of the built-in documentation with its chunks, and a note that needs a model.
  PipelineItemSeed help = note(1, State::embeddingsComplete, "/docs");
  help.source = kHelpSource;
  addItem(help);
  addChunk(1);
  addItem(note(2, State::embeddingsComplete, "/Notes", 1'700'000'500));
  onQueue([&] { state().manualLLMHoldCount = 1; });

  EXPECT_EQ(next({8, 1, 1}), (Pick{1, Stage::summary}));
  EXPECT_EQ(kickVersion(), 0u);
  // A closed model lane blocks all of it, the held note still counting as model work, and leaves a
  // kick behind.
  EXPECT_EQ(next({8, 0, 1}), std::nullopt);
  EXPECT_EQ(kickVersion(), 1u);
  EXPECT_TRUE(pendingKick());
}

TEST_F(CandidateSelectionTest, TheSummaryStageReadsTheSetsLanguage) {
  PipelineItemSeed seed = note(1, State::embeddingsComplete);
  seed.titleModel = "A title";
  seed.tagsLLMTimestamp = seed.modifiedAt;
  addItem(seed);
  addChunk(1);
  addTag(1, "topic", "llm");
  addSummary(1, "en", "An English summary");
  onQueue([&] { state().manualLLMHoldCount = 1; });

  // The Set's language is German: the English summary leaves work for a model.
  EXPECT_EQ(next(), std::nullopt);
  addSummary(1, "de", "Eine Zusammenfassung");
  EXPECT_EQ(next(), (Pick{1, Stage::summary}));
}

TEST_F(CandidateSelectionTest, LaneLimitsBlockOnlyTheKindOfWorkFound) {
  // Only embeddings work with a closed embeddings lane: nothing, and a kick.
  addItem(note(1, State::pending));
  EXPECT_EQ(next({0, 2, 1}), std::nullopt);
  EXPECT_EQ(kickVersion(), 1u);
  EXPECT_TRUE(pendingKick());

  // Beside model work the embeddings lane is not consulted.
  addItem(note(2, State::embeddingsComplete));
  force(1);
  EXPECT_EQ(next({0, 1, 1}), (Pick{1, Stage::embeddings}));
  EXPECT_EQ(kickVersion(), 1u);

  // A closed model lane leaves work that needs no model.
  exec("DELETE FROM items");
  PipelineItemSeed titled = note(3, State::summaryComplete);
  titled.titleModel = "Stored title";
  addItem(titled);
  EXPECT_EQ(next({8, 0, 1}), (Pick{3, Stage::title}));
  EXPECT_EQ(kickVersion(), 1u);
}

TEST_F(CandidateSelectionTest, ExcludedItemsAreNeverChosen) {
  addItem(note(1, State::pending, "/A", 1'700'000'100));
  addItem(note(2, State::pending, "/A", 1'700'000'000));
  EXPECT_EQ(next(kOpenLanes, {1}), (Pick{2, Stage::embeddings}));
  EXPECT_EQ(next(kOpenLanes, {1, 2}), std::nullopt);
}

TEST_F(CandidateSelectionTest, TheFrontQueueServesItsFirstEligibleEntry) {
  addItem(note(5, State::embeddingsComplete));
  addItem(note(9, State::embeddingsComplete));
  addItem(note(12, State::titleComplete));
  exec("UPDATE items SET summary_retry_not_before = " + std::to_string(nowSeconds() + 60) + " WHERE id = 5");
  force(5);
  force(9);
  // 3 is neither eligible nor forced: a stale entry.
  queueFront({3, 5, 9});

  EXPECT_EQ(next(), (Pick{9, Stage::summary}));
  EXPECT_EQ(frontQueue(), std::vector<std::int64_t>{5});
  EXPECT_TRUE(isForced(9));
}

TEST_F(CandidateSelectionTest, ForcedBeatsVisibleBeatsTheRestAndStagesGoFromTagsToEmbeddings) {
  addItem(note(1, State::pending, "/A", 1'700'000'900));
  addItem(note(2, State::embeddingsComplete, "/A"));
  addItem(note(3, State::summaryComplete, "/A"));
  addItem(note(4, State::titleComplete, "/A"));
  // The stage order first: tags before title before summary before embeddings.
  EXPECT_EQ(next(), (Pick{4, Stage::tags}));

  // A visible item beats the rest; a boost that ends now does not count.
  onQueue([&] {
    state().boostedPaths["/A/note-1.md"] = clock.wallNow() + 10s;
    state().boostedPaths["/A/note-3.md"] = clock.wallNow();
  });
  EXPECT_EQ(next(), (Pick{1, Stage::embeddings}));

  // A forced item beats both and stays forced.
  force(2);
  EXPECT_EQ(next(), (Pick{2, Stage::summary}));
  EXPECT_TRUE(isForced(2));
  // Queued as well, it is served from the front queue and leaves it.
  queueFront({2});
  EXPECT_EQ(next(), (Pick{2, Stage::summary}));
  EXPECT_EQ(frontQueue(), std::vector<std::int64_t>{});
}

TEST_F(CandidateSelectionTest, AQueuedItemOutsideThePageIsStillChosen) {
  // Sixty pending notes: the page holds the fifty newest, so note 1, the oldest, falls outside it.
  std::vector<PipelineItemSeed> seeds;
  for (std::int64_t id = 1; id <= 60; ++id)
    seeds.push_back(note(id, State::pending, "/A", 1'700'000'000 + id));
  addItems(seeds);
  EXPECT_EQ(next(), (Pick{60, Stage::embeddings}));

  force(1);
  queueFront({1});
  EXPECT_EQ(next(), (Pick{1, Stage::embeddings}));
  EXPECT_EQ(frontQueue(), std::vector<std::int64_t>{});
}

TEST_F(CandidateSelectionTest, EachStageRotatesOverItsNamespaceGroups) {
  for (const std::string folder : {"/A", "/B", "/C"}) {
    const std::int64_t base = folder == "/A" ? 10 : folder == "/B" ? 20 : 30;
    addItem(note(base + 1, State::embeddingsComplete, folder, 1'700'000'000));
    addItem(note(base + 2, State::embeddingsComplete, folder, 1'700'000'050));
  }
  // Within a group the most recently modified item; nothing is written, so A's comes round again.
  EXPECT_EQ(next(), (Pick{12, Stage::summary}));
  EXPECT_EQ(next(), (Pick{22, Stage::summary}));
  EXPECT_EQ(next(), (Pick{32, Stage::summary}));
  EXPECT_EQ(next(), (Pick{12, Stage::summary}));
  EXPECT_EQ(next(), (Pick{22, Stage::summary}));
  const std::string remembered = onQueue([&] { return state().lastProcessedNamespace.at(Stage::summary); });
  EXPECT_EQ(remembered, "1::/B");

  // The group served last has no ready items left: the rotation restarts at the first group, not C.
  exec("UPDATE items SET processing_state = 3 WHERE id IN (21, 22)");
  EXPECT_EQ(next(), (Pick{12, Stage::summary}));
}

TEST_F(CandidateSelectionTest, EqualModificationDatesPutTheLargerIdFirst) {
  addItem(note(7, State::embeddingsComplete, "/A"));
  addItem(note(8, State::embeddingsComplete, "/A"));
  addItem(note(3, State::embeddingsComplete, "/A"));
  EXPECT_EQ(next(), (Pick{8, Stage::summary}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
