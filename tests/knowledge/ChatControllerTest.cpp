// The chat controller's data model over its real collaborators (the language-model and embeddings
// routers and the temporal-intent extractor aimed at the fake OpenRouter service, which is never
// asked here, and a SQLite file): the budgets it starts with, the send error and the cancellation
// rule, the active send's cancellation, the local-helper reporter, and the session citation
// numbering with its rewriting of answers and its trims.
#include "knowledge/chat/ChatController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "ai/EmbeddingsRouter.h"
#include "ai/LLMRouter.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "knowledge/ChatControllerWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/UrlError.h"
#include "search/SemanticSearchService.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Internals = ChatControllerInternals;
using Numbers = std::map<std::int64_t, std::int64_t>;
using Ids = std::vector<std::int64_t>;
using Date = std::chrono::system_clock::time_point;

// The form in which asio reports an aborted operation, held as an exception_ptr because that is
// what the controller's error functions take.
std::exception_ptr cancelled() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

// Each test gets a controller of its own over the same small set of items. The helpers read and
// replace the controller's private state through its internals, and drive runs a coroutine to its
// end, so a test reads as plain sequential steps.
class ChatControllerTest : public testing_support::ChatControllerWorld {
 protected:
  // The dates are a day apart: 9, 20 and 21 on 1 January 2024, 4 on the 2nd and 12 on the 3rd.
  // Item 12 would be the newest, but it is deleted, so numbering has to treat it like an item that
  // does not exist.
  ChatControllerTest() {
    // Items 4 and 9 with their modification days, 12 deleted, 20 and 21 on the same day.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0);"
          "INSERT INTO items(id, source_id, item_id, display_name, modified_at, deleted) VALUES"
          " (4, 1, 'a', 'a.md', 1704153600, 0),"
          " (9, 1, 'b', 'b.md', 1704067200, 0),"
          " (12, 1, 'c', 'c.md', 1704240000, 1),"
          " (20, 1, 'd', 'd.md', 1704067200, 0),"
          " (21, 1, 'e', 'e.md', 1704067200, 0);",
          "chat.controller.test");
    });
  }

  // Fetches the map anew at each call, so a check after a change does not see an older copy.
  Numbers numbers() { return drive(Internals::citationState(*controller)).citationNumberByItemId; }

  // Starts from the current state and replaces two of its fields, so context items and scores set
  // earlier stay. The caller keeps next above the numbers it hands in.
  void setNumbering(Numbers numbering, std::int64_t next) {
    Internals::CitationState state = drive(Internals::citationState(*controller));
    state.citationNumberByItemId = std::move(numbering);
    state.citationNextNumber = next;
    drive(Internals::setCitationState(*controller, std::move(state)));
  }

  // Also captures what is printed during the call. The lines are replaced each time, so a check on
  // them concerns the latest translation.
  std::pair<std::string, std::vector<ChatCitation>> translate(std::string text,
                                                              std::vector<ChatCitation> citations) {
    std::pair<std::string, std::vector<ChatCitation>> result;
    lines = testing_support::printedLines([&] {
      // The result is assigned from inside the capture because printedLines returns the printed
      // lines, not the value of what it runs.
      result = drive(Internals::translateCitations(*controller, std::move(text), std::move(citations)));
    });
    return result;
  }

  std::vector<std::string> lines;
};

// ---- Data model -------------------------------------------------------------------------------------

TEST_F(ChatControllerTest, StartsWithAnEmptySessionAndTheManualDefaultsBudgets) {
  EXPECT_EQ(drive(Internals::budgets(*controller)), (Internals::Budgets{140, 90, 90000, 700000}));
  const Internals::SessionState session = drive(Internals::sessionState(*controller));
  EXPECT_EQ(session.turnCount, 0u);
  EXPECT_EQ(session.currentSessionId, std::nullopt);
  EXPECT_FALSE(session.hasActiveSendTask);
  EXPECT_EQ(session.activeSendToken, 0);
  // Asking for the state does not load the history, so a new controller still reports it as not
  // loaded.
  EXPECT_FALSE(session.historyLoaded);
  EXPECT_TRUE(session.seedChunkIds.empty());
  EXPECT_TRUE(session.expansionChunkIds.empty());
  EXPECT_EQ(session.chunkCacheSize, 0u);
  EXPECT_TRUE(session.sessionExplicitContextItemIds.empty());
  EXPECT_EQ(session.sessionContextType, "unknown");
  EXPECT_EQ(session.sessionContextMetadataJSON, "{}");
  // Compared with a default-made state as a whole, so a field added with another starting value
  // would show up here.
  EXPECT_EQ(drive(Internals::citationState(*controller)), Internals::CitationState{});
  EXPECT_EQ(ChatController::kMaxSearchFallbackItems, 20);

  // All four budgets are replaced together.
  drive(Internals::updateContextBudgets(*controller, {250, 150, 120000, 1000000}));
  EXPECT_EQ(drive(Internals::budgets(*controller)), (Internals::Budgets{250, 150, 120000, 1000000}));
}

TEST_F(ChatControllerTest, DistantPastIsTheEarliestWholeDayATimePointHolds) {
  constexpr Date past = ChatController::kDistantPast;
  // Rounding down to days changes nothing, so the value falls exactly on a day boundary.
  EXPECT_EQ(std::chrono::floor<std::chrono::days>(past), past);
  // Less than a day above the smallest time point, so no earlier day boundary fits. Both values
  // lie at the negative end of the range, so the subtraction does not overflow.
  EXPECT_LT(past - Date::min(), std::chrono::days(1));
  EXPECT_GE(past, Date::min());
  // A signed 64-bit count of nanoseconds reaches about 292 years back from 1970, which ends in
  // 1677.
  EXPECT_EQ(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(past)).year(),
            std::chrono::year(1677));
}

TEST_F(ChatControllerTest, AssemblyModeFollowsTheTranscript) {
  EXPECT_EQ(ChatController::contextAssemblyMode({}), ContextAssemblyMode::initial);
  // One turn is enough for a follow-up, even one with nothing in it.
  EXPECT_EQ(ChatController::contextAssemblyMode({ChatTurn{}}), ContextAssemblyMode::followUp);
  // The numeric values are pinned as well, so reordering the enumerators would fail here.
  EXPECT_EQ(rawValue(ContextAssemblyMode::initial), 0);
  EXPECT_EQ(rawValue(ContextAssemblyMode::followUp), 1);
}

TEST_F(ChatControllerTest, SendErrorDescribesItsUnderlyingError) {
  const auto keyMissing = std::make_exception_ptr(std::runtime_error("OpenRouter API key required"));
  const ChatController::SendError llm = ChatController::SendError::llmFailed("### Context", keyMissing);
  // The text is that of the wrapped error. The context travels beside it and does not appear in
  // the message.
  EXPECT_STREQ(llm.what(), "OpenRouter API key required");
  EXPECT_EQ(llm.kind(), ChatController::SendError::Kind::llmFailed);
  EXPECT_EQ(llm.context(), "### Context");
  // Two exception_ptr values are equal when they refer to the same exception object, so this
  // checks that the error is passed on and not rebuilt.
  EXPECT_EQ(llm.underlyingError(), keyMissing);
  const ChatController::SendError build = ChatController::SendError::contextBuildFailed("", keyMissing);
  EXPECT_EQ(build.kind(), ChatController::SendError::Kind::contextBuildFailed);
  EXPECT_EQ(build.context(), "");
}

TEST_F(ChatControllerTest, CancellationIsRecognisedThroughSendErrors) {
  using SendError = ChatController::SendError;
  // Cancellation can arrive in two forms, asio's aborted operation and a cancelled URL request,
  // and both have to be recognised.
  const auto urlCancelled = std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::cancelled));
  const auto failure = std::make_exception_ptr(std::runtime_error("boom"));
  struct Case {
    std::exception_ptr error;
    bool cancellation;
  };
  // The rows go from bare errors to wrapped ones. The doubly wrapped case needs the check to keep
  // unwrapping until it reaches the innermost error, and a null pointer counts as no cancellation.
  const std::vector<Case> cases = {
      {cancelled(), true},
      {urlCancelled, true},
      {std::make_exception_ptr(SendError::llmFailed("", cancelled())), true},
      {std::make_exception_ptr(SendError::contextBuildFailed("", urlCancelled)), true},
      {std::make_exception_ptr(
           SendError::llmFailed("", std::make_exception_ptr(SendError::llmFailed("", cancelled())))),
       true},
      {std::make_exception_ptr(SendError::llmFailed("", failure)), false},
      {std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::unknown)), false},
      {failure, false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is printed on failure because an exception_ptr says nothing readable about the
    // row.
    EXPECT_EQ(ChatController::isCancellationError(cases[i].error), cases[i].cancellation) << i;
  }
}

// ---- Cancelling the active send ----------------------------------------------------------------------

TEST_F(ChatControllerTest, CancellingWithoutASendReturnsAtOnce) {
  // With nothing to wait for, the call completes without the test clock being moved.
  drive(controller->cancelActiveSend());
  EXPECT_FALSE(drive(Internals::sessionState(*controller)).hasActiveSendTask);
}

TEST_F(ChatControllerTest, CancellingStopsTheSendAndWaitsForItsEnd) {
  bool ended = false;
  // The test clock is not advanced here, so the hour's sleep can end only by being cancelled.
  auto send = [this, &ended]() -> asio::awaitable<void> {
    try {
      co_await clock.sleep(1h);
    } catch (...) {
      // Noted on the way out and rethrown, so the task still ends with the cancellation error.
      ended = true;
      throw;
    }
  };
  const platform::TaskHandle task = platform::coSpawn(controller->queue(), send);
  // Registers the task as the active send under token 1, which is what cancelActiveSend then
  // finds.
  drive(Internals::setActiveSend(*controller, task, 1));
  drive(controller->cancelActiveSend());
  // Already true when the cancel call returns, which shows that it waits for the send to end and
  // does not merely request it.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task.isFinished());
  const Internals::SessionState session = drive(Internals::sessionState(*controller));
  EXPECT_FALSE(session.hasActiveSendTask);
  // Cancelling empties the place of the task but leaves the token of the last send.
  EXPECT_EQ(session.activeSendToken, 1);
}

TEST_F(ChatControllerTest, ANewerSendStartedWhileCancellingKeepsItsPlace) {
  // The old send takes a while to wind down after being cancelled: it waits for work elsewhere that
  // is detached from its cancellation.
  auto windDown = [this]() -> asio::awaitable<void> { co_await clock.sleep(5s); };
  // Being detached, the inner wait does not see the cancellation, so this send ends after the full
  // five seconds although it was cancelled at once.
  auto slowToEnd = [this, windDown]() -> asio::awaitable<void> {
    auto waiting = platform::detachedFromCancellation(platform::awaitOn(main.executor(), windDown()));
    co_await std::move(waiting);
  };
  auto newer = [this]() -> asio::awaitable<void> { co_await clock.sleep(1h); };
  const platform::TaskHandle old = platform::coSpawn(controller->queue(), slowToEnd);
  drive(Internals::setActiveSend(*controller, old, 1));

  // Tells a cancel call that is still waiting from one that has returned.
  bool cancelDone = false;
  auto cancelling = [&]() -> asio::awaitable<void> {
    auto stopping = controller->cancelActiveSend();
    co_await std::move(stopping);
    cancelDone = true;
  };
  // Started on its own instead of driven to its end, because the test must act while the cancel
  // call is still waiting.
  platform::coSpawn(main.executor(), cancelling);
  // Runs all work that is ready without moving the clock, so the cancel call gets as far as its
  // wait for the old send.
  manual.runUntilIdle();
  EXPECT_FALSE(cancelDone);

  const platform::TaskHandle next = platform::coSpawn(controller->queue(), newer);
  // The newer send takes the place under token 2 while the first cancel call still waits for the
  // send with token 1.
  drive(Internals::setActiveSend(*controller, next, 2));
  // Lets the old send's five seconds pass, which ends it and releases the waiting cancel call. The
  // newer send sleeps an hour and is not affected.
  clock.advance(5s);
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return cancelDone; }));
  const Internals::SessionState session = drive(Internals::sessionState(*controller));
  // On finishing, the first cancel call must not clear a place that now belongs to token 2. If it
  // did, the newer send would go on running with no way to cancel it.
  EXPECT_TRUE(session.hasActiveSendTask);
  EXPECT_EQ(session.activeSendToken, 2);
  EXPECT_FALSE(next.isFinished());

  // A fresh cancel call does reach the newer send, so it was still registered properly.
  drive(controller->cancelActiveSend());
  EXPECT_TRUE(next.isFinished());
  EXPECT_FALSE(drive(Internals::sessionState(*controller)).hasActiveSendTask);
}

// ---- The local-helper reporter -----------------------------------------------------------------------

struct ReportedFailure {
  // Holds a copy of the error's text, because the error is a parameter of the reporter and is gone
  // once the reporter has ended.
  std::string description;
  std::string context;
  AIOperationalMode mode = AIOperationalMode::online;
};

// The controller was built before anything was installed, so the reporter has to be looked up when
// a failure is reported and not when the controller is made.
TEST_F(ChatControllerTest, TheProductionReporterUsesTheOneInstalledForSemanticSearch) {
  std::vector<ReportedFailure> reported;
  // Records by reference into the local vector, so it must not stay installed after this test.
  const auto recorder = [&reported](AISubprocessError error, std::string context,
                                    AIOperationalMode mode) -> asio::awaitable<void> {
    reported.push_back({error.what(), std::move(context), mode});
    co_return;
  };
  // Nothing installed yet: the report goes nowhere.
  drive(Internals::reportLocalHelperFailure(*controller, AISubprocessError::helperNotFound(),
                                            "chat query embedding", AIOperationalMode::mixed));
  // A failure without a reporter is dropped and not kept for one installed later, which is why
  // exactly one report is expected below.
  EXPECT_TRUE(reported.empty());

  SemanticSearchService::installLocalHelperFailureReporter(recorder);
  drive(Internals::reportLocalHelperFailure(*controller, AISubprocessError::helperNotFound(),
                                            "chat query embedding", AIOperationalMode::mixed));
  // The installed reporter is shared beyond this controller. Removing it keeps later tests from
  // calling into a vector that no longer exists.
  SemanticSearchService::installLocalHelperFailureReporter({});
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].description, AISubprocessError::helperNotFound().what());
  EXPECT_EQ(reported[0].context, "chat query embedding");
  EXPECT_EQ(reported[0].mode, AIOperationalMode::mixed);

  // A reporter given to the controller replaces it.
  std::vector<ReportedFailure> own;
  const auto ownRecorder = [&own](AISubprocessError error, std::string context,
                                  AIOperationalMode mode) -> asio::awaitable<void> {
    own.push_back({error.what(), std::move(context), mode});
    co_return;
  };
  // A separate controller is needed because the reporter is handed over with the options at
  // construction.
  ChatController custom(controllerOptions(ownRecorder));
  drive(Internals::reportLocalHelperFailure(custom, AISubprocessError::operationFailed("x"),
                                            "chat query embedding", AIOperationalMode::online));
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(reported.size(), 1u);
}

// ---- Session citation numbers ------------------------------------------------------------------------

TEST_F(ChatControllerTest, NewItemsAreNumberedNewestFirstAndMissingOnesLast) {
  // Begins at 3 to show that numbering goes on from the stored next number and does not restart at
  // 1.
  setNumbering({}, 3);
  drive(Internals::ensureCitationNumbers(*controller, {12, 4, 15, 9}));
  // Item 4 is from 2 January and gets 3, and 9 from the 1st gets 4. The unknown 15 and the deleted
  // 12 count as undated and follow with the larger id first, as 5 and 6.
  EXPECT_EQ(numbers(), (Numbers{{4, 3}, {9, 4}, {15, 5}, {12, 6}}));
  EXPECT_EQ(drive(Internals::citationState(*controller)).citationNextNumber, 7);

  // A second call changes nothing and reads nothing.
  testing_support::ReadQueueStatementTrace trace(db);
  drive(Internals::ensureCitationNumbers(*controller, {9, 12, 4, 15}));
  EXPECT_EQ(numbers(), (Numbers{{4, 3}, {9, 4}, {15, 5}, {12, 6}}));
  EXPECT_EQ(drive(Internals::citationState(*controller)).citationNextNumber, 7);
  EXPECT_EQ(trace.runCount(), 0u);

  // Equal dates: the larger id first; numbered ids keep their numbers whatever their dates.
  drive(Internals::ensureCitationNumbers(*controller, {20, 4, 21, 21}));
  // 20 and 21 share a date, so 21 gets 7 and 20 gets 8. The repeated 21 uses up one number, and 4
  // stays at 3.
  EXPECT_EQ(numbers(), (Numbers{{4, 3}, {9, 4}, {15, 5}, {12, 6}, {21, 7}, {20, 8}}));
}

// Numbering has to read the items' dates, and another call can run meanwhile. The two lists share
// 9 and 12, so both calls may find these without a number before reading.
TEST_F(ChatControllerTest, CallsThatOverlapDuringTheReadNeverNumberAnItemTwice) {
  bool firstDone = false;
  bool secondDone = false;
  auto first = [&]() -> asio::awaitable<void> {
    auto numbering = Internals::ensureCitationNumbers(*controller, Ids{4, 9, 12});
    co_await std::move(numbering);
    firstDone = true;
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto numbering = Internals::ensureCitationNumbers(*controller, Ids{9, 12, 20});
    co_await std::move(numbering);
    secondDone = true;
  };
  platform::coSpawn(main.executor(), first);
  platform::coSpawn(main.executor(), second);
  // Which call gets in first is left open, so the checks below hold for either order.
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return firstDone && secondDone; }));
  const Internals::CitationState state = drive(Internals::citationState(*controller));
  // The two lists together name four different items: 4, 9, 12 and 20.
  EXPECT_EQ(state.citationNumberByItemId.size(), 4u);
  std::set<std::int64_t> used;
  // Collected into a set, where a number given to two items would appear once and leave the set
  // too small.
  for (const auto& [itemId, number] : state.citationNumberByItemId) used.insert(number);
  EXPECT_EQ(used, (std::set<std::int64_t>{1, 2, 3, 4}));
  // No number was used up by the call that found items already numbered, so the next one follows
  // directly after 4.
  EXPECT_EQ(state.citationNextNumber, 5);
}

TEST_F(ChatControllerTest, AnswersAreRewrittenToSessionNumbers) {
  // Number 1 already belongs to item 20, so the answer's own 1 cannot stay as it is.
  setNumbering({{20, 1}}, 2);
  // The answer's 1 is item 9, which becomes 3, and its 2 is item 4, which becomes 2. The text also
  // holds a timestamped marker, a bare #1, a marker without a citation and a bracketed number in
  // backticks.
  const auto [text, citations] = translate("Older [#1], newer [#2 @ 1:02], again #1, [#3] and `[1]`",
                                           {{1, 9, "b", std::nullopt}, {2, 4, "a", std::string("vid")}});
  // 4 is the newer item, so it gets the lower of the new numbers.
  EXPECT_EQ(numbers(), (Numbers{{20, 1}, {4, 2}, {9, 3}}));
  // The timestamp survives the change and the bare #1 gains its brackets. [#3] had no citation in
  // the answer and is left alone, as is the text in backticks.
  EXPECT_EQ(text, "Older [#3], newer [#2 @ 1:02], again [#3], [#3] and `[1]`");
  // The list comes back ordered by the new numbers, so item 4 now precedes item 9. The titles and
  // the optional last field move with their items.
  EXPECT_EQ(citations,
            (std::vector<ChatCitation>{{2, 4, "a", std::string("vid")}, {3, 9, "b", std::nullopt}}));
  // 4 comes first although the text mentions 9's number first.
  EXPECT_EQ(Internals::citedItemIds(text, citations), (Ids{4, 9}));
  EXPECT_TRUE(lines.empty());

  // Without citations nothing is read or rewritten.
  const auto [plain, none] = translate("[#1] stays", {});
  EXPECT_EQ(plain, "[#1] stays");
  EXPECT_TRUE(none.empty());
}

TEST_F(ChatControllerTest, TwoCitationsLandingOnOneNumberKeepTheFirst) {
  // Both items are numbered beforehand, so this translation hands out no new numbers.
  setNumbering({{4, 1}, {9, 2}}, 3);
  // A later citation of the same local index takes the index over, so both land on 9's number.
  const auto [text, citations] = translate("[#1]", {{1, 4, "a", std::nullopt}, {1, 9, "b", std::nullopt}});
  // Local index 1 ends up meaning item 9, whose session number is 2.
  EXPECT_EQ(text, "[#2]");
  // Both citations now carry 2, and one number may stand in the list once, so the earlier one is
  // kept.
  EXPECT_EQ(citations, (std::vector<ChatCitation>{{2, 4, "a", std::nullopt}}));
  EXPECT_EQ(lines,
            std::vector<std::string>{".chat - \u26A0\uFE0F Duplicate citation index 2 maps to itemId=4 and "
                                     "itemId=9; using first"});

  // The same item cited twice is no conflict: the repeat is dropped without a warning and the
  // first title stays.
  const auto [same, sameCitations] =
      translate("[#1]", {{1, 4, "a", std::nullopt}, {1, 4, "a again", std::nullopt}});
  EXPECT_EQ(same, "[#1]");
  EXPECT_EQ(sameCitations, (std::vector<ChatCitation>{{1, 4, "a", std::nullopt}}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ChatControllerTest, TrimsKeepOnlyTheSessionContextAndTheNextNumber) {
  Internals::CitationState state;
  // Item 40 has a number and a score but is not in the session context below. Item 3 is in the
  // context without either.
  state.citationNumberByItemId = {{1, 1}, {2, 2}, {40, 6}};
  state.citationNextNumber = 7;
  state.sessionContextItemIds = {1, 2, 3};
  state.bestScoreByItemId = {{1, 0.5}, {40, 0.9}};
  drive(Internals::setCitationState(*controller, state));
  drive(Internals::trimToSessionContext(*controller));
  Internals::CitationState trimmed = drive(Internals::citationState(*controller));
  // 40 loses its number, while 3 does not gain one: trimming removes entries and assigns nothing.
  EXPECT_EQ(trimmed.citationNumberByItemId, (Numbers{{1, 1}, {2, 2}}));
  EXPECT_EQ(trimmed.bestScoreByItemId, (std::map<std::int64_t, double>{{1, 0.5}}));
  // Stays at 7 although 2 is now the highest number in use. Were it lowered, a number that earlier
  // answers used for 40 could be given to another item.
  EXPECT_EQ(trimmed.citationNextNumber, 7);

  // An empty context is a case of its own: it clears the numbers and scores instead of leaving
  // them untouched.
  trimmed.sessionContextItemIds.clear();
  drive(Internals::setCitationState(*controller, trimmed));
  drive(Internals::trimToSessionContext(*controller));
  const Internals::CitationState emptied = drive(Internals::citationState(*controller));
  EXPECT_TRUE(emptied.citationNumberByItemId.empty());
  EXPECT_TRUE(emptied.bestScoreByItemId.empty());
  // Even with no numbers left the count goes on, so the next new item gets 7 and not 1.
  EXPECT_EQ(emptied.citationNextNumber, 7);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
