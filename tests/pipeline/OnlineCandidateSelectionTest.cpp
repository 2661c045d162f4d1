// The online lane's choice of work: the first page size under the online limit, the widening of
// the header read when held sources crowd the page (over scripted pages and over a real database
// file), the held-source filter, and the next online candidate's scan rules in their order, the
// lane limits, the stage order and the per-stage round robin over the same header list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/processing/PipelineCandidates.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineOnlineSelectionSteps.h"
#include "pipeline/PipelineOrchestratorState.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using OnlineSelection = StrictPipelineOrchestrator::OnlineSelectionSteps;
using Header = PipelineCandidateHeader;
using Stage = PipelineStage;
using State = PipelineProcessingState;
using testing_support::PipelineItemSeed;

constexpr LaneLimits kOpenLanes{8, 2, 1};
constexpr std::int64_t kHeldSource = 9;

// A header of an item in the folder, as the store reads it: no text.
Header headerOf(std::int64_t id, State state, std::int64_t source = 1, const std::string& folder = "/A",
                double modifiedAt = 1'700'000'000) {
  Header header;
  header.item.id = id;
  header.item.sourceId = source;
  header.item.displayName = "note-" + std::to_string(id) + ".md";
  header.item.modifiedAt = dateFromSecondsSince1970(modifiedAt);
  header.item.metadata = json{{"filepath", folder + "/" + header.item.displayName}};
  header.state = state;
  return header;
}

// count headers of the source, numbered from firstId.
std::vector<Header> headersOf(std::int64_t source, int count, std::int64_t firstId) {
  std::vector<Header> headers;
  for (int i = 0; i < count; ++i) headers.push_back(headerOf(firstId + i, State::pending, source));
  return headers;
}

std::vector<Header> concatenated(std::vector<std::vector<Header>> parts) {
  std::vector<Header> all;
  for (std::vector<Header>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

asio::awaitable<std::vector<Header>> pageOf(std::vector<Header> page) { co_return page; }

TEST(OnlineCandidateLimitTest, TwiceTheOnlineLimitBetweenTwoHundredAndOneThousand) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 200},    {3, 200},    {100, 200},
                                                         {101, 202},  {300, 600},  {499, 998},
                                                         {500, 1000}, {800, 1000}, {2000, 1000}};
  for (const auto& [limit, candidates] : cases) {
    EXPECT_EQ(OnlineSelection::candidateLimit(limit), candidates) << limit;
  }
}

// ---- Widening over scripted pages -----------------------------------------------------------------

class OnlineHeaderWideningTest : public ::testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  // The headers a dispatch gets from pages cut from the top of store, and the sizes it asked for.
  std::vector<Header> dispatchHeaders(std::int64_t candidateLimit, std::int64_t availableSlots,
                                      std::set<std::int64_t> held) {
    OnlineSelection::HeaderFetch fetch = [this](std::int64_t limit) {
      reads.push_back(limit);
      const std::size_t size = std::min(store.size(), static_cast<std::size_t>(limit));
      return pageOf(std::vector<Header>(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(size)));
    };
    return run(OnlineSelection::widenedCandidateHeaders(candidateLimit, availableSlots, std::move(held),
                                                        std::move(fetch)));
  }

  std::vector<Header> store;
  std::vector<std::int64_t> reads;
};

TEST_F(OnlineHeaderWideningTest, WithNothingHeldTheFirstPageStandsEvenWhenShorterThanTheSlots) {
  store = headersOf(1, 100, 1);
  EXPECT_EQ(dispatchHeaders(200, 300, {}).size(), 100u);
  EXPECT_EQ(reads, std::vector<std::int64_t>{200});
}

TEST_F(OnlineHeaderWideningTest, AHeldSourceCrowdingThePageDoublesTheReadUpToFourFirstPages) {
  // 180 of the first 200 headers held, then 190 of the next 200: 30 others in 400 are still fewer
  // than the minimum of 50, so 800 are read.
  store = concatenated({headersOf(kHeldSource, 180, 1), headersOf(1, 20, 1000),
                        headersOf(kHeldSource, 190, 2000), headersOf(1, 10, 3000), headersOf(1, 400, 4000)});
  const std::vector<Header> headers = dispatchHeaders(200, 8, {kHeldSource});
  EXPECT_EQ(reads, (std::vector<std::int64_t>{200, 400, 800}));
  ASSERT_EQ(headers.size(), 430u);
  // The order of the rest is kept.
  EXPECT_EQ(*headers[0].item.id, 1000);
  EXPECT_EQ(*headers[20].item.id, 3000);
  EXPECT_EQ(*headers[30].item.id, 4000);
  for (const Header& header : headers) EXPECT_NE(header.item.sourceId, kHeldSource);

  // Enough others within 400: no third read.
  reads.clear();
  store = concatenated({headersOf(kHeldSource, 180, 1), headersOf(1, 220, 1000)});
  EXPECT_EQ(dispatchHeaders(200, 8, {kHeldSource}).size(), 220u);
  EXPECT_EQ(reads, (std::vector<std::int64_t>{200, 400}));
}

TEST_F(OnlineHeaderWideningTest, TheWidestReadEndsTheWideningWhateverRemains) {
  store = headersOf(kHeldSource, 2000, 1);
  EXPECT_TRUE(dispatchHeaders(200, 8, {kHeldSource}).empty());
  EXPECT_EQ(reads, (std::vector<std::int64_t>{200, 400, 800}));
}

TEST_F(OnlineHeaderWideningTest, AHeldSourceAbsentFromTheFirstPageReadsNoMore) {
  // Fewer than the 30 free slots, but nothing was crowded out.
  store = concatenated({headersOf(1, 30, 1), headersOf(kHeldSource, 300, 1000)});
  EXPECT_EQ(dispatchHeaders(20, 30, {kHeldSource}).size(), 20u);
  EXPECT_EQ(reads, std::vector<std::int64_t>{20});
}

TEST_F(OnlineHeaderWideningTest, ACandidateLimitOfZeroReadsOneHeader) {
  store = headersOf(1, 5, 1);
  EXPECT_EQ(dispatchHeaders(0, 8, {kHeldSource}).size(), 1u);
  EXPECT_EQ(reads, std::vector<std::int64_t>{1});
}

TEST_F(OnlineHeaderWideningTest, MoreFreeSlotsThanTheFirstPageRaiseTheMinimumUsefulCount) {
  // 15 others in 20 and 25 in 40 would do for a minimum of 20; the 30 free slots want more.
  store = concatenated({headersOf(kHeldSource, 5, 1), headersOf(1, 15, 100), headersOf(kHeldSource, 10, 200),
                        headersOf(1, 10, 300), headersOf(1, 100, 400)});
  EXPECT_EQ(dispatchHeaders(20, 30, {kHeldSource}).size(), 65u);
  EXPECT_EQ(reads, (std::vector<std::int64_t>{20, 40, 80}));
}

TEST(OnlineHeldSourceFilterTest, RemovesHeldHeadersInPlaceKeepingTheOrderOfTheRest) {
  std::vector<Header> headers = {headerOf(1, State::pending, 1), headerOf(2, State::pending, 2),
                                 headerOf(3, State::pending, 1), headerOf(4, State::pending, 3),
                                 headerOf(5, State::pending, 2)};
  OnlineSelection::removeHeldSourceHeaders(headers, {});
  EXPECT_EQ(headers.size(), 5u);
  OnlineSelection::removeHeldSourceHeaders(headers, {2, 7});
  std::vector<std::int64_t> ids;
  for (const Header& header : headers) ids.push_back(*header.item.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4}));
}

// ---- Header reads from a real database -----------------------------------------------------------

class OnlineHeaderReadTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  OnlineHeaderReadTest() { create(); }

  std::vector<Header> dispatchHeaders(std::int64_t candidateLimit, std::int64_t availableSlots,
                                      std::set<std::int64_t> held) {
    return runOnOrchestrator(OnlineSelection::onlineCandidateHeadersForDispatch(
        *orchestrator, candidateLimit, availableSlots, std::move(held)));
  }
  std::int64_t reads() const { return orchestrator->state().onlineCandidateHeaderReadCountForTesting; }
};

TEST_F(OnlineHeaderReadTest, HeldNotesCrowdingThePageLetOlderHelpPagesThroughOnTheWidestRead) {
  // 120 pending notes, newer than 30 pending help pages. A page of n headers holds n / 4 pending
  // items: 50, then 100, then 200.
  std::vector<PipelineItemSeed> seeds;
  for (std::int64_t id = 1; id <= 150; ++id) {
    PipelineItemSeed seed;
    seed.id = id;
    seed.source = id <= 120 ? kFolderSource : kHelpSource;
    seed.modifiedAt = 1'700'000'000 - static_cast<double>(id);
    seeds.push_back(seed);
  }
  addItems(seeds);

  const std::vector<Header> headers = dispatchHeaders(200, 8, {kFolderSource});
  EXPECT_EQ(reads(), 3);
  ASSERT_EQ(headers.size(), 30u);
  EXPECT_EQ(*headers.front().item.id, 121);
  for (const Header& header : headers) {
    EXPECT_EQ(header.item.sourceId, kHelpSource);
    EXPECT_TRUE(header.item.content.empty());
  }

  // Nothing held: the first page, newest first.
  const std::vector<Header> unfiltered = dispatchHeaders(200, 8, {});
  EXPECT_EQ(reads(), 4);
  ASSERT_EQ(unfiltered.size(), 50u);
  EXPECT_EQ(*unfiltered.front().item.id, 1);
}

// ---- The next online candidate -------------------------------------------------------------------

class NextOnlineCandidateTest : public ::testing::Test, protected testing_support::PipelineWorld {
 protected:
  using Pick = std::pair<std::int64_t, Stage>;

  NextOnlineCandidateTest() { create(); }

  std::optional<Pick> next(LaneLimits limits = kOpenLanes) {
    return onQueue([&]() -> std::optional<Pick> {
      const std::optional<OnlineSelection::Pick> found = OnlineSelection::nextOnlineCandidate(
          *orchestrator, headers, clock.wallNow(), limits, deferral, excluding, held);
      if (!found) return std::nullopt;
      return Pick{*found->first.item.id, found->second};
    });
  }
  double nowSeconds() const { return secondsSince1970(clock.wallNow()); }

  std::vector<Header> headers;
  std::set<std::int64_t> excluding;
  std::set<std::int64_t> held;
  std::optional<double> deferral;
};

TEST_F(NextOnlineCandidateTest, AnEmptyListGivesNothing) {
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(state().kickVersion, 0u);
}

TEST_F(NextOnlineCandidateTest, EmbeddingsComeFirstUnlikeInTheLocalLane) {
  headers = {headerOf(1, State::titleComplete), headerOf(2, State::pending)};
  EXPECT_EQ(next(), (Pick{2, Stage::embeddings}));
  headers = {headerOf(1, State::titleComplete), headerOf(3, State::summaryComplete)};
  EXPECT_EQ(next(), (Pick{3, Stage::title}));
}

TEST_F(NextOnlineCandidateTest, HeadersNotReadyHeldUnnumberedOrExcludedAreSkipped) {
  Header unnumbered = headerOf(0, State::pending);
  unnumbered.item.id.reset();
  headers = {headerOf(1, State::embeddingInProgress), headerOf(2, State::complete),
             headerOf(3, State::pending, kHeldSource), unnumbered, headerOf(4, State::pending)};
  held = {kHeldSource};
  excluding = {4};
  EXPECT_EQ(next(), std::nullopt);
  excluding.clear();
  EXPECT_EQ(next(), (Pick{4, Stage::embeddings}));
}

TEST_F(NextOnlineCandidateTest, TheTerminalEmbeddingsMarkerIsSkippedWithoutAWait) {
  const double marker = EmbeddingTerminalFailure::kRetryNotBeforeSeconds;
  Header terminal = headerOf(1, State::pending);
  terminal.embeddingRetryNotBefore = marker;
  Header nearly = headerOf(2, State::pending);
  nearly.embeddingRetryNotBefore = marker - 0.5;
  headers = {terminal, nearly};
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(deferral, std::nullopt);

  // Two seconds from the marker is an ordinary deadline in the far future.
  Header distant = headerOf(3, State::pending);
  distant.embeddingRetryNotBefore = marker - 2;
  headers.push_back(distant);
  EXPECT_EQ(next(), std::nullopt);
  ASSERT_TRUE(deferral);
  EXPECT_NEAR(*deferral, marker - 2 - nowSeconds(), 1e-3);
}

TEST_F(NextOnlineCandidateTest, RetryDeadlinesAheadDeferByTheShortestWaitOfTheStageItself) {
  Header later = headerOf(1, State::embeddingsComplete);
  later.summaryRetryNotBefore = nowSeconds() + 30;
  Header sooner = headerOf(2, State::summaryComplete);
  sooner.titleRetryNotBefore = nowSeconds() + 12;
  // Another stage's deadline does not hold an item back, nor one that has come.
  Header due = headerOf(3, State::titleComplete);
  due.summaryRetryNotBefore = nowSeconds() + 60;
  due.tagsRetryNotBefore = nowSeconds();
  headers = {later, sooner};
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_NEAR(*deferral, 12, 1e-3);
  headers.push_back(due);
  deferral.reset();
  EXPECT_EQ(next(), (Pick{3, Stage::tags}));
  EXPECT_NEAR(*deferral, 12, 1e-3);
}

TEST_F(NextOnlineCandidateTest, AManualHoldSkipsModelStagesBeforeTheirExpiredForcedRequests) {
  headers = {headerOf(1, State::embeddingsComplete), headerOf(2, State::pending)};
  const auto now = clock.wallNow();
  state().forcedLLM = {{1, now}, {2, now - 1s}};
  state().frontLLMQueue = {1, 2};
  state().manualLLMHoldCount = 1;

  // The held summary keeps its expired request; the embeddings item loses its own and is skipped.
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_TRUE(state().forcedLLM.contains(1));
  EXPECT_FALSE(state().forcedLLM.contains(2));
  EXPECT_EQ(state().frontLLMQueue, std::vector<std::int64_t>{1});
  EXPECT_EQ(next(), (Pick{2, Stage::embeddings}));

  // A closed model lane with held-back model work: nothing, and a kick.
  EXPECT_EQ(next({8, 0, 1}), std::nullopt);
  EXPECT_EQ(state().kickVersion, 1u);
  EXPECT_TRUE(state().pendingKick);
}

TEST_F(NextOnlineCandidateTest, LaneLimitsOfZeroForTheWorkFoundLeaveAKick) {
  headers = {headerOf(1, State::pending)};
  EXPECT_EQ(next({0, 2, 1}), std::nullopt);
  EXPECT_EQ(state().kickVersion, 1u);
  // Every model stage counts as model work.
  headers = {headerOf(2, State::summaryComplete)};
  EXPECT_EQ(next({8, 0, 1}), std::nullopt);
  EXPECT_EQ(state().kickVersion, 2u);
  EXPECT_EQ(next({0, 1, 1}), (Pick{2, Stage::title}));
}

TEST_F(NextOnlineCandidateTest, AQueuedForcedItemIsServedOnceThenLeavesTheQueue) {
  headers = {headerOf(1, State::pending, 1, "/A", 1'700'000'900), headerOf(2, State::titleComplete)};
  state().forcedLLM = {{2, clock.wallNow() + 30s}};
  state().frontLLMQueue = {2};
  EXPECT_EQ(next(), (Pick{2, Stage::tags}));
  EXPECT_TRUE(state().frontLLMQueue.empty());
  // Still forced, it is chosen by the forced pass ahead of the stage order.
  EXPECT_EQ(next(), (Pick{2, Stage::tags}));
  excluding = {2};
  EXPECT_EQ(next(), (Pick{1, Stage::embeddings}));
}

TEST_F(NextOnlineCandidateTest, FreeSlotsOfOnePassGoToSuccessiveNamespaceGroups) {
  for (const std::string folder : {"/A", "/B", "/C"}) {
    const std::int64_t base = folder == "/A" ? 10 : folder == "/B" ? 20 : 30;
    headers.push_back(headerOf(base + 1, State::embeddingsComplete, 1, folder, 1'700'000'000));
    headers.push_back(headerOf(base + 2, State::embeddingsComplete, 1, folder, 1'700'000'050));
  }
  state().lastProcessedNamespace[Stage::summary] = "1::/C";
  std::vector<Pick> picks;
  for (int slot = 0; slot < 3; ++slot) {
    const std::optional<Pick> pick = next();
    ASSERT_TRUE(pick);
    picks.push_back(*pick);
    excluding.insert(pick->first);
  }
  EXPECT_EQ(picks, (std::vector<Pick>{{12, Stage::summary}, {22, Stage::summary}, {32, Stage::summary}}));
  EXPECT_EQ(state().lastProcessedNamespace.at(Stage::summary), "1::/C");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
