// The online writing of a day or daypart digest: the token estimate, the window decision, the
// overlapping chunks and the final cut; the sections' requests, their order, prompts, contexts and
// counts over the router and a recording fake of the online client, with the supersession check
// before every request; and one digest end to end through the program's router and client against
// the fake online service on 127.0.0.1. The service runs its digests on its queue over the manual
// executor, and looks items up in a library file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/LLMRouter.h"
#include "ai/OnlineRouterTestSupport.h"
#include "ai/Prompts.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/PlatformError.h"
#include "core/models/RemoteModelOption.h"
#include "knowledge/AggregateSummaryWorld.h"
#include "platform/Coroutines.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Micro = SummaryService::MicroItem;
using Micros = SummaryService::MicroItems;
using Kind = SummaryService::AggregateKind;
using Digest = openrouter_test::Running<std::string>;

// Joins count copies of word with single spaces and no space at the end; a count of 0 gives "".
// The final cut produces the same form, so its result can be compared with words(50000) character
// by character.
std::string words(std::int64_t count, std::string_view word = "w") {
  std::string text;
  for (std::int64_t n = 0; n < count; ++n) {
    if (n > 0) text += ' ';
    text += word;
  }
  return text;
}

// Counts matching lines, not matches: a line that holds the text twice still adds 1. The text may
// be any fragment of a line, so callers keep it long enough to tell similar log lines apart.
std::size_t countContaining(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// count items (ids from 1000, title "T") whose context blocks hold pieces word pieces in all: each
// block has its citation number and title besides its text.
Micros sizedItems(std::size_t count, std::int64_t pieces, bool starred = false) {
  const auto n = static_cast<std::int64_t>(count);
  // Two pieces of each block are spent on its citation number and its title "T", so only the rest
  // goes into the summaries. For 7 items and 50001 pieces that leaves 49987, or 7141 words for
  // each summary. pieces must be at least 2 * count, and count must not be 0 because of the
  // division below.
  const std::int64_t textPieces = pieces - 2 * n;
  Micros items;
  for (std::int64_t index = 0; index < n; ++index) {
    // The remainder goes one word at a time to the first items, so the total is exact. For 350
    // items and 50000 pieces, 49300 words are left: the first 300 items get 141 and the other 50
    // get 140.
    const std::int64_t own = textPieces / n + (index < textPieces % n ? 1 : 0);
    items.push_back(Micro{1000 + index, "T", words(own), {}, starred});
  }
  return items;
}

// The product is cut to a whole number, not rounded: 50001 * 1.3 = 65001.3 gives 65001. In the
// mixed text the pieces are a, b, c, d, the citation and $5, while the row of dashes adds none.
// The separators between context blocks therefore cost no tokens, which the exact totals in the
// digest tests rely on.
TEST(OnlineAggregateSizes, WordPiecesEstimateAtOnePointThreeTruncated) {
  EXPECT_EQ(SummaryService::estimateTokenCount(words(50000)), 65000);
  EXPECT_EQ(SummaryService::estimateTokenCount(words(50001)), 65001);
  EXPECT_EQ(SummaryService::estimateTokenCount(words(53847)), 70001);
  // Punctuation separates like white space; symbols and digits belong to the pieces.
  EXPECT_EQ(SummaryService::wordPieceCount("a,b\u00a0c\u2014d [#12] $5 \n---\n"), 6);
  EXPECT_EQ(SummaryService::estimateTokenCount(""), 0);
}

// The first flag is set above 350 items or above 70000 tokens, the second above the guard of 65000
// tokens. Each limit itself still passes, so the pairs sit directly on both sides of a limit.
// Between 65001 and 70000 only the guard speaks, and the section is still windowed, as the test
// above the guard shows.
TEST(OnlineAggregateSizes, TheWindowDecisionHasAnItemAndATokenTriggerAndTheGuard) {
  using Decision = SummaryService::RemoteWindowDecision;
  EXPECT_EQ(SummaryService::remoteWindowDecision(65000, 350), (Decision{false, false}));
  EXPECT_EQ(SummaryService::remoteWindowDecision(65000, 351), (Decision{true, false}));
  EXPECT_EQ(SummaryService::remoteWindowDecision(65001, 350), (Decision{false, true}));
  EXPECT_EQ(SummaryService::remoteWindowDecision(70000, 0), (Decision{false, true}));
  EXPECT_EQ(SummaryService::remoteWindowDecision(70001, 1), (Decision{true, true}));
}

// With a target of 22000, a third block of 10000 opens a new chunk, which repeats block 2 although
// that alone exceeds the overlap of 1500. In the third case blocks 3 and 2 are repeated (300 +
// 400), but not block 1, since 1700 would pass 1500. A block of 30000 stands alone and is not
// repeated beside the 5000 one, as both together would pass the target. An overlap of 0 repeats
// nothing.
TEST(OnlineAggregateSizes, ChunksOverlapByTheirLastBlocksAndAlwaysMoveOn) {
  struct Case {
    std::vector<std::int64_t> estimates;
    std::int64_t overlap;
    std::vector<std::vector<int>> chunks;  // block numbers from 1
  };
  const std::vector<Case> cases = {
      {{10000, 10000, 10000}, 1500, {{1, 2}, {2, 3}}},
      {{30000, 5000}, 1500, {{1}, {2}}},
      {{1000, 400, 300, 21000}, 1500, {{1, 2, 3}, {2, 3, 4}}},
      {{10000, 10000, 10000}, 0, {{1, 2}, {3}}},
      {{5000}, 1500, {{1}}},
      {{}, 1500, {}},
  };
  for (const Case& c : cases) {
    // A block of n one-word pieces estimates at n * 1.3 truncated: within 1 of the wanted estimate.
    std::vector<std::string> blocks;
    for (std::size_t index = 0; index < c.estimates.size(); ++index) {
      // Rounding up keeps the estimate from falling below the wanted one: 10000 / 1.3 = 7692.3
      // becomes 7693 pieces, which estimate at 10000, while 1000 becomes 770 pieces and 1001.
      const auto pieces = static_cast<std::int64_t>(std::ceil(static_cast<double>(c.estimates[index]) / 1.3));
      // The block's number is its first piece, hence one word less after it. The number is read
      // back from the text up to the first space, which is how the expected chunks can be written
      // as plain numbers.
      blocks.push_back(std::to_string(index + 1) + " " + words(pieces - 1));
      ASSERT_NEAR(SummaryService::estimateTokenCount(blocks.back()), c.estimates[index], 1);
    }
    std::vector<std::vector<int>> chunks;
    for (const std::vector<std::string>& chunk :
         SummaryService::buildOverlappingChunks(blocks, 22000, c.overlap)) {
      chunks.emplace_back();
      for (const std::string& block : chunk)
        chunks.back().push_back(std::stoi(block.substr(0, block.find(' '))));
    }
    // Two cases have the same three blocks and differ only in the overlap, so the message names
    // both values.
    EXPECT_EQ(chunks, c.chunks) << c.estimates.size() << " blocks, overlap " << c.overlap;
  }
}

// The input has 60000 words, about 78000 tokens, with mixed white space between them. The limit of
// 65000 leaves 65000 / 1.3 = 50000 words, and the tabs and line breaks between them become single
// spaces. A limit of 0 means no limit: the text comes back with its white space untouched.
TEST(OnlineAggregateSizes, TheFinalCutKeepsWholeWordsJoinedBySpaces) {
  std::string sixty;
  for (int n = 0; n < 60000; ++n) sixty += (n % 7 == 0 ? "w\n\t " : "w ");
  const std::string cut = SummaryService::truncateContextForRemoteTokenLimit(sixty, 65000);
  EXPECT_EQ(cut, words(50000));
  EXPECT_EQ(SummaryService::truncateContextForRemoteTokenLimit(sixty, 0), sixty);
  // At least one word is kept even though 1 / 1.3 is below one. The comma stays, because the cut
  // divides at white space and not at punctuation as the piece count does.
  EXPECT_EQ(SummaryService::truncateContextForRemoteTokenLimit("one, two three", 1), "one,");
  // Two pieces estimate at 2.6, truncated to 2, which is within the limit, so nothing is cut,
  // although 2 / 1.3 by itself would leave room for one word only.
  EXPECT_EQ(SummaryService::truncateContextForRemoteTokenLimit("a b", 2), "a b");
}

TEST(OnlineAggregateSizes, SectionsComposeTrimmedWithoutEmptyOnes) {
  EXPECT_EQ(SummaryService::composeRemoteSections(" A ", std::nullopt), "A");
  EXPECT_EQ(SummaryService::composeRemoteSections(std::string(), std::nullopt), "");
  // A first section of white space is dropped together with its separator, so the result does not
  // begin with blank lines.
  EXPECT_EQ(SummaryService::composeRemoteSections(" \n", std::string("B\n")), "B");
  EXPECT_EQ(SummaryService::composeRemoteSections(std::string("A"), std::string("B")), "A\n\nB");
}

// A second summary service over a router whose online client is the recording fake, with the key
// stored. Digests run as tasks on the service's queue.
class OnlineAggregateTest : public testing_support::AggregateSummaryWorld {
 protected:
  // The service is built from the world's options with only the router and the demo replaced, so
  // both services share the rest of the world. The router has to exist before its pointer goes
  // into the options.
  OnlineAggregateTest() {
    keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
    recordingRouter = makeRouter(recording);
    SummaryService::Options options = summaryServiceOptions();
    options.llm = recordingRouter.get();
    options.publicDemo = demo.get();
    online = std::make_unique<SummaryService>(std::move(options));
    // Queued replies are handed out in the order of the requests, whichever section or chunk they
    // belong to. Once the queue is empty the answer is "- answer", which cites no item, so tests
    // that look only at requests and log lines need no replies.
    recording.chatAnswer = [this] {
      if (replies.empty()) return OpenRouterClient::ChatResult{"- answer"};
      OpenRouterClient::ChatResult reply{replies.front()};
      replies.pop_front();
      return reply;
    };
  }
  // The service was given a plain pointer to the router, and the router works over recording, so
  // the service goes first and the router second, while recording is still alive.
  ~OnlineAggregateTest() override {
    online.reset();
    recordingRouter.reset();
  }

  // Starts a digest with a given model id, past the lookup of the current model that
  // runAggregatePipeline does. The epoch must equal the service's current one, 0 in a fresh
  // fixture, or the digest ends as cancelled without a request.
  std::shared_ptr<Digest> startDigest(Micros selected, std::optional<std::string> storageId = "test/model",
                                      std::uint64_t epoch = 0, Kind kind = Kind::day()) {
    // The test and the running coroutine share the result, so it stays valid whichever of them
    // lets go of it first.
    auto state = std::make_shared<Digest>();
    // The handle is kept in the fixture so that a test can cancel the digest; the next call
    // replaces it.
    task = platform::coSpawn(
        online->queue().executor(),
        openrouter_test::capture(
            online->runDirectRemotePipeline(kind, {}, std::move(selected), AILanguage::en, epoch, storageId),
            state));
    // Runs the queue until nothing is left to do. The digest is then finished, unless the client
    // is holding a reply, in which case it is suspended in that request and the caller goes on
    // from there.
    manual.runUntilIdle();
    return state;
  }
  // For digests that run straight through: it expects the result to be finished, so tests that
  // hold replies call startDigest themselves.
  Digest digest(Micros selected, std::vector<std::string>* lines = nullptr) {
    std::shared_ptr<Digest> state;
    const std::vector<std::string> printed = testing_support::printedLines([&] {
      state = startDigest(std::move(selected));
      manual.runUntilIdle();
    });
    // The lines are replaced, not appended, so a test can reuse one vector and still count each
    // digest's lines on their own. The requests in recording do add up unless the test clears
    // them.
    if (lines != nullptr) *lines = printed;
    EXPECT_TRUE(state->finished);
    return *state;
  }

  // The checked access throws when a request was never sent, so the test fails there instead of
  // reading past the end.
  std::string system(std::size_t request) const { return recording.chatRequests.at(request).system; }
  std::string user(std::size_t request) const { return recording.chatRequests.at(request).user; }
  // Builds the system message that a request should carry. The header depends on the wall time, so
  // the comparison holds only while the test clock stands where it stood when the request was
  // made.
  std::string headerAndContext(std::string context, bool citations = true) const {
    return Prompts::chatSystemHeader(AILanguage::en, citations, std::nullopt, clock.wallNow()) +
           std::string(LLMRouter::kContextSeparator) + context;
  }
  static std::string link(std::int64_t row) { return SummaryService::itemLink(row); }

  testing_support::RecordingOnlineModelServices recording;
  std::unique_ptr<LLMRouter> recordingRouter;
  std::unique_ptr<SummaryService> online;
  std::deque<std::string> replies;
  platform::TaskHandle task;
};

// Citation numbers follow the order of selection, not the order of the sections: Alpha comes
// second and stays [#2] although its section is requested first. The numbers therefore mean the
// same in both replies, and the joined text can be linked in one go.
TEST_F(OnlineAggregateTest, TheStarredSectionGoesFirstThenTheRestEachWithItsPromptAndContext) {
  replies = {"Here you go:\n## Starred\n- Alpha [#2]", "## Day\n- Bare [#1] [#7]\n- Gone [#3]"};
  std::vector<std::string> lines;
  const Digest result = digest({{11, "Bare", "bare summary", {}, false},
                                {10, "Alpha", "alpha summary", {}, true},
                                {404, "Gone", "gone summary", {}, false}},
                               &lines);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(recording.chatRequests.size(), 2u);
  EXPECT_EQ(user(0), Prompts::dayDaypartStarredSection(AILanguage::en, true));
  EXPECT_EQ(system(0), headerAndContext("[#2] Alpha\n\nalpha summary"));
  EXPECT_EQ(user(1), Prompts::dayDaypartSummary(AILanguage::en, true, false));
  EXPECT_EQ(system(1), headerAndContext("[#1] Bare\n\nbare summary\n\n---\n\n[#3] Gone\n\ngone summary"));
  for (const OpenRouterClient::ChatParameters& request : recording.chatRequests) {
    EXPECT_EQ(request.model, "test/model");
    EXPECT_FALSE(request.maxTokens);
    EXPECT_FALSE(request.temperature);
    EXPECT_TRUE(request.history.empty());
    EXPECT_EQ(request.apiKey, openrouter_test::kKey);
  }
  ASSERT_EQ(recording.resolveCalls.size(), 2u);
  EXPECT_EQ(recording.resolveCalls[0].stored, "test/model");
  EXPECT_EQ(recording.resolveCalls[0].role, RemoteModelRole::longSummary);
  // [#7] names no item and goes, and so does the blank line between the sections; row 404 does not exist, so
  // its marker stays unlinked.
  EXPECT_EQ(*result.value,
            "## Starred\n- Alpha [#2](" + link(10) + ")\n## Day\n- Bare [#1](" + link(11) + ")\n- Gone [#3]");
  // The replies report no cost, so the tracker gets token counts to price instead. The space after
  // "add" matters: without it the pattern would also match the addUsage events.
  EXPECT_EQ(recording.count("add "), 0);
  EXPECT_EQ(recording.count("addUsage test/model 0 0 notify=true"), 2);
  EXPECT_EQ(countContaining(
                lines, "[Summaries] remote aggregate kind=day twoCall=true total=3 starred=1 nonStarred=2"),
            1u);
  // The block has four pieces, its citation, the title and two summary words, and 4 * 1.3 = 5.2
  // gives 5 tokens. The other section has eight pieces: 10.4 gives 10, with nothing added for the
  // separator.
  EXPECT_EQ(
      countContaining(lines, "[Summaries] remote section=starred kind=day durationMs=0 tokens=5 items=1"),
      1u);
  EXPECT_EQ(
      countContaining(lines, "[Summaries] remote section=nonStarred kind=day durationMs=0 tokens=10 items=2"),
      1u);
  EXPECT_EQ(countContaining(lines, "[Summaries] remote aggregate kind=day durationMs=0 sections=2"), 1u);
  EXPECT_EQ(countContaining(lines, "windowing"), 0u);
  EXPECT_EQ(countContaining(lines, "coverage"), 0u);
}

// The two requests run one after the other, so the time of the whole digest is their sum, 2 * 1234
// = 2468 ms. The space after 1234 in the patterns keeps a longer number from matching.
TEST_F(OnlineAggregateTest, DurationsCountTheSteadyTimeOfTheRequests) {
  recording.clock = &clock;
  recording.requestDuration = std::chrono::milliseconds(1234);
  std::vector<std::string> lines;
  digest({{10, "Alpha", "a", {}, true}, {11, "Bare", "b", {}, false}}, &lines);
  EXPECT_EQ(countContaining(lines, "remote section=starred kind=day durationMs=1234 "), 1u);
  EXPECT_EQ(countContaining(lines, "remote section=nonStarred kind=day durationMs=1234 "), 1u);
  EXPECT_EQ(countContaining(lines, "remote aggregate kind=day durationMs=2468 sections=2"), 1u);
}

// twoCall depends on whether a starred item exists, not on how many sections result: it is true
// here with no other item, and false for an empty selection. The request count is not reset
// between the three digests, so a count that stays at 1 means the later two sent nothing.
TEST_F(OnlineAggregateTest, OnlyStarredItemsMakeOneSectionAndNoItemsNoRequest) {
  replies = {"- Alpha [#1]"};
  std::vector<std::string> lines;
  Digest result = digest({{10, "Alpha", "alpha", {}, true}}, &lines);
  EXPECT_EQ(result.value, "- Alpha [#1](" + link(10) + ")");
  EXPECT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(countContaining(lines, "twoCall=true total=1 starred=1 nonStarred=0"), 1u);
  EXPECT_EQ(countContaining(lines, "sections=1"), 1u);

  result = digest({}, &lines);
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(countContaining(
                lines, "[Summaries] remote aggregate kind=day twoCall=false total=0 starred=0 nonStarred=0"),
            1u);
  EXPECT_EQ(countContaining(lines, "sections=0"), 1u);

  // Blank summaries give no context block: nothing is sent, and the section counts as present.
  result = digest({{10, "Alpha", " ", {}, false}}, &lines);
  EXPECT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(countContaining(lines, "sections=1"), 1u);
}

// The reply names none of the three numbers, so all three count as missing and a section built
// without another request is appended. Items titled with image file names share one line instead
// of getting one each. The marker [#3] stays without a link, like that of row 404 in the first
// digest test.
TEST_F(OnlineAggregateTest, ADigestCitingNoneOfItsItemsGetsTheAddendumAndLinksIt) {
  replies = {"## Day\n- Things happened"};
  std::vector<std::string> lines;
  const Digest result = digest(
      {{10, "Alpha", "a", {}, false}, {11, "IMG_1.png", "b", {}, false}, {12, "shot.jpg", "c", {}, false}},
      &lines);
  EXPECT_EQ(result.value, "## Day\n- Things happened\n\n## Other Topics\n- Alpha [#1](" + link(10) +
                              ")\n- Screenshots and file attachments [#2](" + link(11) + ") [#3]");
  const auto gap = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[Summaries] citation coverage gap kind=day missing=3 total=3") != std::string::npos;
  });
  const auto restored = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[Summaries] citation coverage restored with deterministic fallback kind=day") !=
           std::string::npos;
  });
  // Both lines must be found before their positions are compared: a missing second line would give
  // the end of the vector, which comes after any real line and would pass the check of the order.
  ASSERT_NE(gap, lines.end());
  ASSERT_NE(restored, lines.end());
  EXPECT_LT(gap, restored);
  EXPECT_EQ(countContaining(lines, "unresolved"), 0u);
}

// Goes through both sides of the item limit. 350 items with 50000 pieces estimate at exactly 65000
// tokens, which neither the item trigger nor the guard catches. 351 items of ten pieces are only
// 3510 * 1.3 = 4563 tokens, but their number alone starts the windowing, which then ends after 0
// passes.
TEST_F(OnlineAggregateTest, TheWindowDecisionChoosesBetweenOneRequestAndChunks) {
  std::vector<std::string> lines;
  // 350 items at exactly the guard: one request.
  digest(sizedItems(350, 50000), &lines);
  EXPECT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(countContaining(lines, "windowing"), 0u);
  EXPECT_EQ(countContaining(lines, "tokens=65000 items=350"), 1u);

  // 351 short items: windowed by their number, but one chunk holds them all, so no map request.
  recording.chatRequests.clear();
  digest(sizedItems(351, 3510), &lines);
  ASSERT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(user(0), Prompts::dayDaypartSummary(AILanguage::en, true, false));
  EXPECT_EQ(countContaining(lines,
                            "[Summaries] windowing complete section=nonStarred passes=0 remainingBlocks=351"),
            1u);
  EXPECT_EQ(countContaining(
                lines,
                "[Summaries] windowing section=nonStarred kind=day tokens=4563 items=351 triggerTokens=false "
                "triggerItems=true"),
            1u);
  EXPECT_EQ(countContaining(lines, "forcing"), 0u);
}

// 50001 pieces estimate at 65001 tokens, one above the guard but below the 70000 of the token
// trigger, and seven items are far from 350. Both triggers are therefore logged as false and the
// windowing is forced by the guard alone. Two blocks make 18570 tokens and a third would pass the
// chunk target of 22000, hence the pairs.
TEST_F(OnlineAggregateTest, AboveTheGuardTheSectionIsCondensedAndTheFinalContextCut) {
  std::vector<std::string> lines;
  // Seven blocks of 9285 tokens: six chunks of two blocks, each repeating the last block of the one
  // before. Every map reply is empty after the clean-up, so the final request gets the whole input,
  // cut to the guard.
  replies = std::deque<std::string>(6, "Nothing to add.");
  const Digest result = digest(sizedItems(7, 50001), &lines);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(recording.chatRequests.size(), 7u);
  for (std::size_t map = 0; map < 6; ++map) {
    EXPECT_EQ(user(map), Prompts::dayDaypartWindowMap(AILanguage::en, true, false));
  }
  // The second chunk begins with block 2, which also ended the first one: this is the overlap as
  // seen in a real request.
  EXPECT_EQ(system(1).substr(headerAndContext("").size(), 5), "[#2] ");
  EXPECT_EQ(user(6), Prompts::dayDaypartSummary(AILanguage::en, true, false));
  const std::string finalContext = system(6).substr(headerAndContext("").size());
  // 49999 single spaces separate 50000 words, the most that 65000 tokens allow. No line break is
  // left, because the cut also flattens the blank lines between the blocks.
  EXPECT_EQ(std::count(finalContext.begin(), finalContext.end(), ' '), 49999);
  EXPECT_EQ(finalContext.find('\n'), std::string::npos);
  EXPECT_EQ(countContaining(lines, "[Summaries] windowing pass=1 section=nonStarred chunks=6 blocks=7"), 1u);
  EXPECT_EQ(
      countContaining(lines, "[Summaries] windowing complete section=nonStarred passes=1 remainingBlocks=7"),
      1u);
  EXPECT_EQ(countContaining(lines,
                            "[Summaries] reducing final remote context by model window guard "
                            "section=nonStarred limit=65000"),
            1u);
  EXPECT_EQ(countContaining(lines, "triggerTokens=false triggerItems=false"), 1u);
  EXPECT_EQ(countContaining(lines,
                            "[Summaries] forcing windowing by model window guard section=nonStarred kind=day "
                            "tokens=65001 limit=65000"),
            1u);
}

// Each block has 17501 pieces, or 22751 tokens, so none can share a chunk. The total of 91005
// tokens passes the token trigger, so the guard has nothing to force.
TEST_F(OnlineAggregateTest, CondensedTextsReplaceTheBlocksForTheNextPass) {
  std::vector<std::string> lines;
  // Four blocks above the chunk target: four chunks of one block; the one empty reply is dropped.
  replies = {"- first part [#1]", "- second part [#2]", "Nothing.", "- fourth part [#4]",
             "## Starred\n- all [#1] [#2] [#3] [#4]"};
  const Digest result = digest(sizedItems(4, 70004, true), &lines);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(recording.chatRequests.size(), 5u);
  EXPECT_EQ(user(0), Prompts::dayDaypartWindowMap(AILanguage::en, true, true));
  EXPECT_EQ(user(4), Prompts::dayDaypartStarredSection(AILanguage::en, true));
  // The condensed texts take the place of the blocks, in their order and with the same separator.
  // They keep their citation markers, so the numbers in the final reply still refer to the
  // original items.
  EXPECT_EQ(system(4),
            headerAndContext("- first part [#1]\n\n---\n\n- second part [#2]\n\n---\n\n- fourth part [#4]"));
  EXPECT_EQ(countContaining(lines, "[Summaries] windowing pass=1 section=starred chunks=4 blocks=4"), 1u);
  EXPECT_EQ(
      countContaining(lines, "[Summaries] windowing complete section=starred passes=1 remainingBlocks=3"),
      1u);
  EXPECT_EQ(countContaining(lines, "triggerTokens=true triggerItems=false"), 1u);
  EXPECT_EQ(countContaining(lines, "forcing"), 0u);
}

// Holding the reply stops the digest inside its first map request, so the epoch can be raised at a
// known point. The epoch is checked before a request and not during one, which is why the reply is
// still taken in before the digest ends as cancelled.
TEST_F(OnlineAggregateTest, ARaisedEpochStopsTheDigestBeforeItsNextRequest) {
  recording.holdReplies = true;
  std::shared_ptr<Digest> state;
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    state = startDigest(sizedItems(7, 50001));
    ASSERT_EQ(recording.heldReplyCount(), 1u);
    complete(online->bumpManualEpoch());
    recording.releaseHeldReply();
    manual.runUntilIdle();
  });
  ASSERT_TRUE(state->finished);
  EXPECT_TRUE(isTaskCancellation(state->error));
  // The request under way completed and its cost was recorded; nothing more was sent.
  EXPECT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(recording.count("addUsage"), 1);
  EXPECT_EQ(countContaining(lines, "windowing pass=1"), 1u);
  EXPECT_EQ(countContaining(lines, "windowing complete"), 0u);
  EXPECT_EQ(countContaining(lines, "remote section="), 0u);
  EXPECT_EQ(countContaining(lines, "sections="), 0u);

  // A job that captured another epoch sends nothing at all.
  recording.holdReplies = false;
  // The raise moved the epoch from 0 to 1, so a digest started with 0 is out of date from the
  // start, while one started with 1 runs normally.
  state = startDigest({{10, "Alpha", "a", {}, false}}, "test/model", 0);
  EXPECT_TRUE(isTaskCancellation(state->error));
  EXPECT_EQ(recording.chatRequests.size(), 1u);
  state = startDigest({{10, "Alpha", "a", {}, false}}, "test/model", 1);
  EXPECT_FALSE(state->error);
  EXPECT_EQ(recording.chatRequests.size(), 2u);
}

// One starred and one other item would make two requests. The task is cancelled while the first is
// held, so a count of 1 at the end shows that the second section was never asked for, even after
// the held reply was released.
TEST_F(OnlineAggregateTest, ACancelledTaskSendsNothingMore) {
  recording.holdReplies = true;
  const std::shared_ptr<Digest> state =
      startDigest({{10, "Alpha", "a", {}, true}, {11, "Bare", "b", {}, false}});
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  task.cancel();
  manual.runUntilIdle();
  recording.releaseHeldReply();
  manual.runUntilIdle();
  ASSERT_TRUE(state->finished);
  EXPECT_TRUE(isTaskCancellation(state->error));
  EXPECT_EQ(recording.chatRequests.size(), 1u);
}

// An error in the first section ends the whole digest: the second section is not requested, and no
// partial text takes the place of the error.
TEST_F(OnlineAggregateTest, ModelErrorsAndAMissingKeyReachTheCallerUnchanged) {
  recording.chatAnswer = []() -> OpenRouterClient::ChatResult { throw std::runtime_error("provider down"); };
  std::shared_ptr<Digest> state = startDigest({{10, "Alpha", "a", {}, true}, {11, "Bare", "b", {}, false}});
  ASSERT_TRUE(state->finished);
  const std::optional<std::runtime_error> failure =
      openrouter_test::errorAs<std::runtime_error>(state->error);
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->what(), "provider down");
  EXPECT_EQ(recording.chatRequests.size(), 1u);

  // The client would still throw "provider down" if it were asked. Getting the router's 401
  // instead, with the request count still at 1, shows that the key is checked before the client is
  // reached.
  keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  state = startDigest({{10, "Alpha", "a", {}, false}});
  const std::optional<PlatformError> missing = openrouter_test::errorAs<PlatformError>(state->error);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->domain, "LLMRouter");
  EXPECT_EQ(missing->code, 401);
  EXPECT_STREQ(missing->what(), "OpenRouter API key required");
  EXPECT_EQ(recording.chatRequests.size(), 1u);
}

// Without the capability only the header changes; the context block still carries its number [#1].
TEST_F(OnlineAggregateTest, AModelWithoutCitationsGetsTheHeaderWithoutCitationRules) {
  recording.capabilities = {};
  digest({{10, "Alpha", "a", {}, false}});
  ASSERT_EQ(recording.chatRequests.size(), 1u);
  EXPECT_EQ(system(0), headerAndContext("[#1] Alpha\n\na", false));
  // Makes sure that the two headers really differ, since otherwise the check above would pass with
  // either of them.
  EXPECT_NE(system(0), headerAndContext("[#1] Alpha\n\na", true));
}

// A reported cost is added as it is, and a negative one counts as 0 without falling back to the
// tokens. Only a missing cost passes the token counts on, so that the tracker can price them.
TEST_F(OnlineAggregateTest, EveryRequestsCostIsAddedToTheMonth) {
  struct Case {
    std::optional<double> cost;
    std::string event;
  };
  const std::vector<Case> cases = {{0.0012, "add 0.0012 notify=true"},
                                   {-0.5, "add 0 notify=true"},
                                   {std::nullopt, "addUsage test/model 1000 200 notify=true"}};
  for (const Case& c : cases) {
    recording.events.clear();
    // The answer refers to the case of this turn of the loop, so it is set anew for each case and
    // must not be called after the loop.
    recording.chatAnswer = [&] {
      OpenRouterClient::Usage usage;
      usage.promptTokens = 1000;
      usage.completionTokens = 200;
      usage.cost = c.cost;
      return OpenRouterClient::ChatResult{"- a [#1]", usage};
    };
    digest({{10, "Alpha", "a", {}, false}});
    // The whole list is compared, not just searched: one request followed by exactly one cost
    // entry, and nothing else.
    EXPECT_EQ(recording.events, (std::vector<std::string>{"chatWithUsage", c.event})) << c.event;
  }
}

// The service is not built again between the two calls, so a model remembered from the first call
// would show up in the second. The two ids must differ, or the test could not tell a fresh lookup
// from an old value.
TEST_F(OnlineAggregateTest, ThePipelineEntryAsksTheCurrentManualModelAtEveryCall) {
  const RemoteModelOption first = RemoteModelOption::selectableOptions().at(0);
  const RemoteModelOption second = RemoteModelOption::selectableOptions().at(1);
  ASSERT_NE(first.storageId, second.storageId);
  for (const RemoteModelOption* option : {&first, &second}) {
    RemoteModelOption::setCurrent(*option, RemoteModelSelection::manual, defaults);
    auto state = std::make_shared<Digest>();
    platform::coSpawn(online->queue().executor(),
                      openrouter_test::capture(online->runAggregatePipeline(Kind::daypart(8, 12), {},
                                                                            {{10, "Alpha", "a", {}, false}},
                                                                            AILanguage::en, true, 0),
                                               state));
    manual.runUntilIdle();
    ASSERT_TRUE(state->finished);
    EXPECT_FALSE(state->error);
  }
  ASSERT_EQ(recording.resolveCalls.size(), 2u);
  EXPECT_EQ(recording.resolveCalls[0].stored, first.storageId);
  EXPECT_EQ(recording.resolveCalls[1].stored, second.storageId);
}

// The world's own service reaches the fake online service through the program's router and client.
class OnlineAggregateEndToEndTest : public testing_support::AggregateSummaryWorld {};

TEST_F(OnlineAggregateEndToEndTest, ADigestTravelsThroughTheRouterAndTheClient) {
  keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  const RemoteModelOption option = RemoteModelOption::selectableOptions().at(1);
  RemoteModelOption::setCurrent(option, RemoteModelSelection::manual, defaults);
  // The expected model id and citation capability are worked out from the same option and role
  // that the digest uses, so the test does not depend on which model stands second in the list.
  const RemoteModelResolution resolution =
      RemoteModelOption::resolve(option.storageId, RemoteModelRole::longSummary, false);
  // The reply has to be queued before the digest starts. It holds an opening phrase and a bullet
  // repeated with another capital letter; the expected text below keeps neither.
  server.enqueue(openrouter_test::kChatPath,
                 testing_support::FakeReply::json(
                     200, openrouter_test::Fake::chatCompletion(
                              "Sure!\n## Day\n- Alpha grew [#1]\n- alpha grew [#1]", {100, 20, 0.0012})));
  // The tracker is read on the main thread. The local is captured by reference and returned right
  // after, so onMain has to finish the call before it returns.
  const auto monthCost = [this] {
    double cost = 0;
    onMain([&] { cost = tracker->currentMonthCost(); });
    return cost;
  };
  const double before = monthCost();
  auto state = std::make_shared<Digest>();
  platform::coSpawn(summaries->queue().executor(),
                    openrouter_test::capture(summaries->runAggregatePipeline(
                                                 Kind::day(), {}, {{10, "Alpha", "alpha summary", {}, false}},
                                                 AILanguage::en, true, 0),
                                             state));
  finish(state);
  ASSERT_FALSE(state->error);
  // The link is written out in full rather than built with itemLink, so a change of its form shows
  // up here.
  EXPECT_EQ(state->value, "## Day\n- Alpha grew [#1](tessaro://select-item?id=10)");
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const nlohmann::json& body = bodies[0];
  EXPECT_EQ(body.at("model"), resolution.modelId);
  // Unset limits must be left out of the body altogether; a key with a null value would fail these
  // checks.
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("temperature"));
  ASSERT_EQ(body.at("messages").size(), 2u);
  // Here the separator before the context is spelled out too, so a change of the router's
  // constant, which headerAndContext would simply follow, is noticed by this test.
  EXPECT_EQ(
      body.at("messages").at(0).at("content"),
      Prompts::chatSystemHeader(AILanguage::en, resolution.hasCapability(RemoteModelCapability::citations),
                                std::nullopt, clock.wallNow()) +
          "\n\nContext:\n\n[#1] Alpha\n\nalpha summary");
  EXPECT_EQ(body.at("messages").at(1).at("content"), Prompts::dayDaypartSummary(AILanguage::en, true, false));
  // Compares the growth of the month's cost, so whatever was there before does not matter. The
  // small tolerance covers the rounding of adding and subtracting doubles.
  EXPECT_NEAR(monthCost() - before, 0.0012, 1e-9);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
