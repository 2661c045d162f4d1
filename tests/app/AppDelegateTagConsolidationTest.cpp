// Consolidate AI Tags over a launched delegate with a scripted tag service, scripted alerts and
// review, and the test's clock: the key check, the confirmation's Set name, the analysis sheet's
// live progress and cost, every way the analysis, the review and the apply end, and the sending
// item and the running task through a run. Also the error values the dialogue reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "MainMenuTestSupport.h"
#include "ai/online/OpenRouterClient.h"
#include "app/window/TaskActivitySheet.h"
#include "core/diagnostics/LogManager.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceStore.h"
#include "knowledge/TagConsolidationService.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::MenuWorld;
using namespace std::chrono_literals;
using Service = TagConsolidationService;
using ErrorKind = Service::Error::Kind;

// Drives startTagConsolidation through whole runs and compares what they leave in the scripted
// world: the alerts, the activity sheets, the reviews and the calls recorded by tagService. A run
// passes the key check, a confirmation, the analysis, a comparison of scope signatures, the
// review, a second confirmation and the apply, and most tests change one stage and check where the
// run stops. SetUp scripts answers that carry a run to its end, so a test sets only what differs.
// An analysis that sleeps on the test's clock holds a run open until the clock advances or the
// task is cancelled. The plain TEST cases check the cost text and the error values without a
// delegate.
constexpr const char* kAnalyzeTitle = "Analyze AI tags for consolidation?";
// Both titles serve twice, as the key under which an answer is scripted and as the title expected
// in alerts.shown, so they must match the delegate's wording exactly.
constexpr const char* kApplyTitle = "Apply selected tag replacements?";

// Builds the same value on each call, so tests can compare a recorded plan or signature with a
// fresh copy instead of keeping the one they handed over.
Service::TagConsolidationPlan planWithOneProposal() {
  Service::TagConsolidationPlan plan;
  // The scope cases depend on this id and on this order of namespaces: they change one or the
  // other and expect the run to stop.
  plan.scopeSignature = {"work-id", {"notes", "vault"}};
  plan.sourceNamespaces = plan.scopeSignature.sourceNamespaces;
  plan.totalDistinctLLMTags = 3;
  plan.totalLLMTagAssignments = 5;
  Service::TagConsolidationProposal proposal;
  proposal.id = "machine learning::ml";
  proposal.canonicalTag = "Machine Learning";
  proposal.aliases = {"ML"};
  proposal.confidence = 0.9;
  proposal.affectedItemCount = 2;
  proposal.isDefaultSelected = true;
  proposal.origin = Service::TagConsolidationProposal::Origin::llm;
  plan.proposals.push_back(proposal);
  return plan;
}

// The same error code that a cancelled asio operation reports, wrapped so that the scripted
// service can throw it as an analysis or apply failure.
std::exception_ptr cancellation() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

// The world is set so that a run succeeds unless a test says otherwise: a key is stored, the
// current Set exists, both confirmations are accepted, and the review picks the plan's one
// mapping.
class AppDelegateTagConsolidationTest : public testing::Test, protected MenuWorld {
 protected:
  void SetUp() override {
    launch();
    keychainStore.storePassword("sk-or-test", OpenRouterAPIKeyStore::kKeychainAccount);
    // The row must exist for the stored id to resolve to the name "Work"; an id without a row
    // gives "Current Set" instead.
    db.onWriteQueue([&] { db->sources().upsertDataSet("work-id", "Work"); });
    db.defaults().setString(SetManager::kCurrentSetIdKey, "work-id");
    dialogueAlerts.choose(kAnalyzeTitle, "Analyze");
    dialogueAlerts.choose(kApplyTitle, "Apply");
    tagService.plan = planWithOneProposal();
    // Names the proposal's canonical tag and its one alias, so the selection agrees with
    // planWithOneProposal.
    reviewAnswer = TagConsolidationReviewSheet::Selection{{"Machine Learning", {"ML"}}};
  }

  // Runs the command from a sender the test holds and lets it run as far as it can.
  void consolidate() {
    // A run need not be over when this returns: with an analysis that sleeps on the test's clock,
    // settle comes back while the run is still waiting.
    onMain([&] { delegate->startTagConsolidation(sender); });
    settle();
  }
  // Asks the menu's validation with a fresh item, so the answer does not depend on the state of
  // sender. Tests check both, since a run disables its sender and also makes the command
  // unavailable from other items.
  bool consolidationEnabled() {
    MenuItem probe("Consolidate AI Tags", MenuAction::consolidateAITags);
    return validate(probe);
  }
  // An analysis that takes an hour of the test's clock unless its task is cancelled first.
  void analyzeForAnHour() {
    // Reads tagService.plan after the sleep, so the plan returned is the one in place when the
    // hour is up.
    tagService.onAnalyze = [this]() -> asio::awaitable<Service::TagConsolidationPlan> {
      auto waiting = clock.sleep(1h);
      co_await std::move(waiting);
      co_return tagService.plan;
    };
  }
  std::vector<std::string> alertTitles() const {
    std::vector<std::string> shown;
    for (const Alert& alert : alerts.shown) shown.push_back(alert.title);
    return shown;
  }

  // Held by the fixture so that its enabled state can be read during and after a run.
  std::shared_ptr<MenuItem> sender =
      std::make_shared<MenuItem>("Consolidate AI Tags", MenuAction::consolidateAITags);
};

TEST_F(AppDelegateTagConsolidationTest, WithoutAKeyOnlyTheKeyAlertShowsAndItsFirstButtonOpensTheAIPane) {
  // Undoes the key stored by SetUp, which is enough to stop the run before the analysis
  // confirmation.
  keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  struct Case {
    const char* button;
    bool opensPane;
  };
  for (const Case c : {Case{"Cancel", false}, Case{"Open AI Settings", true}}) {
    SCOPED_TRACE(c.button);
    alerts.shown.clear();
    events.clear();
    dialogueAlerts.choose("OpenRouter API key required", c.button);
    consolidate();
    // Takes back this round's answer, so that the next round's button is the only one scripted for
    // the title.
    dialogueAlerts.choices.pop_back();

    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
    EXPECT_EQ(alerts.shown[0].title, "OpenRouter API key required");
    EXPECT_EQ(alerts.shown[0].message,
              "Tag consolidation needs OpenRouter. Add your key in Settings \u2192 AI, then retry.");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Open AI Settings", "Cancel"}));
    // Searches the log instead of comparing it whole, because opening the settings also logs
    // entries for the window itself.
    EXPECT_EQ(std::find(events.begin(), events.end(), "settings.pane ai") != events.end(), c.opensPane);
    EXPECT_EQ(tagService.analyses, 0);
    EXPECT_TRUE(sender->isEnabled());
    // The second round depends on this too: a command left disabled after Cancel could not show
    // its alert again.
    EXPECT_TRUE(consolidationEnabled());
  }
}

TEST_F(AppDelegateTagConsolidationTest, TheConfirmationNamesTheCurrentSetOrCurrentSet) {
  // Replaces the accepting answers from SetUp, so that each round ends at the confirmation and
  // leaves exactly one alert.
  dialogueAlerts.choices.clear();
  dialogueAlerts.choose(kAnalyzeTitle, "Cancel");
  struct Case {
    std::optional<std::string> storedId;
    std::string name;
  };
  // Whitespace around a stored id is trimmed before the lookup, so " \twork-id\n" still finds
  // "Work". An id that is empty after trimming, an id without a Set and a missing value all fall
  // back to "Current Set".
  const Case cases[] = {
      {"work-id", "Work"},     {" \twork-id\n", "Work"},       {"", "Current Set"},
      {"  \n", "Current Set"}, {"no-such-set", "Current Set"}, {std::nullopt, "Current Set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedId.value_or("(none)"));
    if (c.storedId) {
      db.defaults().setString(SetManager::kCurrentSetIdKey, *c.storedId);
    } else {
      // Removing the key differs from storing an empty string, which has a case of its own.
      db.defaults().remove(SetManager::kCurrentSetIdKey);
    }
    alerts.shown.clear();
    consolidate();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].style, Alert::Style::informational);
    EXPECT_EQ(alerts.shown[0].title, kAnalyzeTitle);
    EXPECT_EQ(
        alerts.shown[0].message,
        "tessaro will analyze AI-generated tags from active sources in Set \"" + c.name +
            "\" only.\nInactive sources are excluded.\n\nBefore applying replacements, tessaro will create "
            "an automatic safety backup.");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Analyze", "Cancel"}));
  }
  EXPECT_EQ(tagService.analyses, 0) << "anything but Analyze ends the run";
  EXPECT_TRUE(consolidationEnabled());
}

TEST_F(AppDelegateTagConsolidationTest, TheAnalysisSheetShowsProgressAndCostEvery350Milliseconds) {
  analyzeForAnHour();
  consolidate();

  ASSERT_EQ(activitySheets.size(), 1u);
  // Refers to the sheet itself and not to the element of activitySheets, so it stays usable when
  // the run goes on and adds the apply sheet.
  const auto& sheet = *activitySheets[0];
  EXPECT_EQ(sheet.configuration.windowTitle, "Tag Consolidation");
  EXPECT_EQ(sheet.configuration.title, "Analyzing AI tags\u2026");
  EXPECT_EQ(sheet.configuration.detail, "Preparing tags\u2026");
  EXPECT_TRUE(sheet.configuration.showsCancel);
  EXPECT_TRUE(sheet.configuration.showsCost);
  EXPECT_EQ(sheet.parent, window);
  ASSERT_FALSE(sheet.costs.empty());
  EXPECT_EQ(sheet.costs.front(), 0.0) << "the cost starts at zero";
  // The first poll comes at once.
  EXPECT_EQ(sheet.title, "Analyzing AI tags\u2026 0%");
  EXPECT_EQ(sheet.detail, "Preparing tags\u2026");
  const int firstReads = tagService.progressReads;
  // Serves as the baseline for the counts below; the clock has not moved yet.
  EXPECT_EQ(firstReads, 1);

  tagService.snapshot = {40, 0.4, "Clustering tags: batch 2 of 5"};
  tagService.cost = 0.004;
  // 349 ms must bring no poll and one more millisecond must bring exactly one, which pins the
  // interval at 350 ms from both sides.
  clock.advance(349ms);
  EXPECT_EQ(tagService.progressReads, firstReads);
  clock.advance(1ms);
  EXPECT_EQ(tagService.progressReads, firstReads + 1);
  EXPECT_EQ(sheet.title, "Analyzing AI tags\u2026 40%");
  EXPECT_EQ(sheet.detail, "Clustering tags: batch 2 of 5");
  EXPECT_EQ(sheet.costs.back(), 0.004);

  tagService.cost = std::nullopt;
  clock.advance(350ms);
  // A missing figure is passed on as missing; the sheet does not keep showing the last known
  // 0.004.
  EXPECT_EQ(sheet.costs.back(), std::nullopt);

  // When the analysis ends the sheet goes and the polls stop.
  clock.advance(1h);
  // The clock stood at 700 ms, so another hour takes it past the end of the analysis. The sheet's
  // record can still be read although the sheet is gone.
  EXPECT_TRUE(sheet.ended);
  EXPECT_TRUE(sheet.destroyed);
  const int readsAtEnd = tagService.progressReads;
  // At one poll per 350 ms, ten seconds would have room for 28 more reads, so an unchanged count
  // means that the polling has ended.
  clock.advance(10s);
  EXPECT_EQ(tagService.progressReads, readsAtEnd);
}

TEST(TaskActivitySheetCostText, FourDecimalsBelowACentTwoFromThereUnavailableWithoutAFigure) {
  struct Case {
    std::optional<double> usd;
    const char* amount;
  };
  // The number of decimals follows the amount before rounding: 0.00999 is below a cent, so it gets
  // four decimals and reads $0.0100, while 0.01 reads $0.01. Negative amounts show as zero without
  // a minus sign. Negative infinity is still "unavailable", so the check for a finite number has
  // to come before the raising to zero.
  const Case cases[] = {
      {0.0, "$0.0000"},
      {0.004, "$0.0040"},
      {0.00999, "$0.0100"},
      {0.01, "$0.01"},
      {1.5, "$1.50"},
      {1234.567, "$1234.57"},
      {-0.5, "$0.0000"},
      {-0.0, "$0.0000"},
      {std::nullopt, "unavailable"},
      {std::nan(""), "unavailable"},
      {std::numeric_limits<double>::infinity(), "unavailable"},
      {-std::numeric_limits<double>::infinity(), "unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskActivitySheet::costText(c.usd), std::string("Analysis cost so far: ") + c.amount)
        << (c.usd ? std::to_string(*c.usd) : "none");
  }
}

// Covers two kinds of ending: errors thrown by the analysis, and analyses that succeed but leave
// nothing to review or no longer match the current scope.
TEST_F(AppDelegateTagConsolidationTest, EveryAnalysisOutcomeEndsWithItsAlertAndNoReview) {
  struct Case {
    const char* name;
    std::function<void(MenuWorld::ScriptedTagService&)> arrange;
    Alert::Style style;
    std::string title;
    std::string message;
  };
  // Turns an error into an arrange step. The inner lambda copies the exception pointer, so it
  // stays valid when the step runs later in the loop.
  const auto failing = [](std::exception_ptr error) {
    return [error](MenuWorld::ScriptedTagService& service) { service.analyzeFailure = error; };
  };
  const std::string analysisFailed = "Tag consolidation analysis failed";
  // A scope change has two wordings. Thrown by the service it reads "Scope changed during
  // analysis"; found by comparing signatures afterwards it reads "Scope changed". The 402 text is
  // built from the status and leaves out the provider's "Insufficient credits", while a missing
  // key and an unknown error show the error's own text.
  const Case cases[] = {
      {"cancelled", failing(cancellation()), Alert::Style::informational, "Tag consolidation canceled",
       "No changes were made."},
      {"no active sources", failing(std::make_exception_ptr(Service::Error(ErrorKind::noActiveSources))),
       Alert::Style::informational, "No active sources",
       "Activate at least one source in the current Set, then retry tag consolidation."},
      {"no AI tags", failing(std::make_exception_ptr(Service::Error(ErrorKind::noLLMTagsFound))),
       Alert::Style::informational, "No AI tags found",
       "Active sources currently have no AI-generated tags to consolidate."},
      {"invalid response", failing(std::make_exception_ptr(Service::Error(ErrorKind::invalidModelResponse))),
       Alert::Style::warning, analysisFailed,
       "OpenRouter returned an unexpected clustering format. This is more likely with very large tag sets. "
       "Please retry."},
      {"scope changed",
       failing(std::make_exception_ptr(Service::Error(ErrorKind::scopeChangedSinceAnalysis))),
       Alert::Style::informational, "Scope changed during analysis",
       "The active Set or active sources changed while analysis was running. Please run Consolidate AI Tags "
       "again."},
      {"OpenRouter 402",
       failing(std::make_exception_ptr(OpenRouterClient::OpenRouterError(
           402, "{\"error\":{}}", std::nullopt, std::string("Insufficient credits")))),
       Alert::Style::warning, analysisFailed,
       "OpenRouter request failed (status 402). Please verify your key, balance, and limits."},
      {"key missing", failing(std::make_exception_ptr(Service::Error(ErrorKind::openRouterAPIKeyMissing))),
       Alert::Style::warning, analysisFailed, "OpenRouter API key required"},
      {"other error", failing(std::make_exception_ptr(std::runtime_error("database is locked"))),
       Alert::Style::warning, analysisFailed, "database is locked"},
      {"no proposals", [](MenuWorld::ScriptedTagService& service) { service.plan.proposals.clear(); },
       Alert::Style::informational, "No consolidation candidates",
       "No homogeneous AI tag clusters were found in active sources."},
      {"Set switched",
       [](MenuWorld::ScriptedTagService& service) {
         // Only the Set id differs here; the namespaces are the plan's own.
         service.signatureNow =
             Service::ScopeSignature{"other-set", service.plan.scopeSignature.sourceNamespaces};
       },
       Alert::Style::informational, "Scope changed",
       "The active Set or active sources changed after analysis. Please run Consolidate AI Tags again."},
      {"sources reordered",
       [](MenuWorld::ScriptedTagService& service) {
         // The same two namespaces as in the plan, but in the other order. The comparison respects
         // order, so this counts as a change.
         service.signatureNow = Service::ScopeSignature{"work-id", {"vault", "notes"}};
       },
       Alert::Style::informational, "Scope changed",
       "The active Set or active sources changed after analysis. Please run Consolidate AI Tags again."},
      {"source activated",
       [](MenuWorld::ScriptedTagService& service) {
         // One namespace more than in the plan: a source added since the analysis makes the plan
         // out of date.
         service.signatureNow = Service::ScopeSignature{"work-id", {"mail", "notes", "vault"}};
       },
       Alert::Style::informational, "Scope changed",
       "The active Set or active sources changed after analysis. Please run Consolidate AI Tags again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps write to the one shared service, so each round restores the plan, the failure and
    // the signature first. Otherwise the cleared proposals or a switched signature would leak into
    // the next case.
    tagService.plan = planWithOneProposal();
    tagService.analyzeFailure = nullptr;
    tagService.signatureNow.reset();
    c.arrange(tagService);
    alerts.shown.clear();
    activitySheets.clear();
    consolidate();

    // Entry 0 is the analysis confirmation and entry 1 the outcome. The assertion stops the test
    // before the lines below index a missing entry.
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].style, c.style);
    EXPECT_EQ(alerts.shown[1].title, c.title);
    EXPECT_EQ(alerts.shown[1].message, c.message);
    EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});
    ASSERT_EQ(activitySheets.size(), 1u);
    EXPECT_TRUE(activitySheets[0]->ended) << "the sheet goes before the alert";
    EXPECT_TRUE(reviews.empty());
    // Both lists are never cleared in the loop, so they must stay empty across all the cases.
    EXPECT_TRUE(tagService.applications.empty());
    EXPECT_TRUE(sender->isEnabled());
    EXPECT_TRUE(consolidationEnabled());
  }
}

TEST_F(AppDelegateTagConsolidationTest, CancelOnTheAnalysisSheetCancelsTheAnalysis) {
  bool analysisSawCancellation = false;
  // The coroutine refers to a local of the test and must therefore finish before the test returns;
  // pressing Cancel and settling brings that about.
  tagService.onAnalyze = [&]() -> asio::awaitable<Service::TagConsolidationPlan> {
    try {
      auto waiting = clock.sleep(1h);
      co_await std::move(waiting);
    } catch (const std::system_error&) {
      analysisSawCancellation = true;
      // Passes the cancellation on to the delegate. If it were swallowed, the plan would be
      // returned and the run would go on to the review.
      throw;
    }
    co_return tagService.plan;
  };
  consolidate();
  ASSERT_EQ(activitySheets.size(), 1u);
  activitySheets[0]->pressCancel();
  // The clock never advances in this test, so only the cancellation can have ended the hour's
  // sleep.
  settle();

  EXPECT_TRUE(analysisSawCancellation);
  EXPECT_TRUE(activitySheets[0]->ended);
  EXPECT_EQ(alertTitles(), (std::vector<std::string>{kAnalyzeTitle, "Tag consolidation canceled"}));
  EXPECT_EQ(alerts.shown.back().message, "No changes were made.");
  EXPECT_TRUE(reviews.empty());
  EXPECT_TRUE(tagService.applications.empty());
  EXPECT_TRUE(sender->isEnabled());
}

TEST_F(AppDelegateTagConsolidationTest, ReviewedMappingsAreAppliedForThePlansScopeAndSummarised) {
  // The values appear in the summary in this order. The mapping count is 2 although the selection
  // holds one mapping, which shows that the figures come from the service's result and are not
  // counted again by the dialogue.
  tagService.applyResult = {"b1", 2, 3, 3, 4, 1};
  consolidate();

  ASSERT_EQ(reviews.size(), 1u);
  // Compares the whole plan, so the review must receive it unaltered.
  EXPECT_EQ(reviews[0].first, planWithOneProposal());
  EXPECT_EQ(reviews[0].second, "Work") << "the review names the plan's Set";

  ASSERT_EQ(tagService.applications.size(), 1u);
  const auto& application = tagService.applications[0];
  EXPECT_EQ(application.selection, (TagConsolidationReviewSheet::Selection{{"Machine Learning", {"ML"}}}));
  EXPECT_EQ(application.scope, Service::Scope::currentSetActiveSources);
  // The apply call carries the signature of the analysed plan, not a newly read one. It tells the
  // service which scope the mappings were made for.
  EXPECT_EQ(application.expected, planWithOneProposal().scopeSignature);

  ASSERT_EQ(activitySheets.size(), 2u);
  // Sheet 0 belonged to the analysis; the apply gets a sheet of its own.
  const auto& applySheet = *activitySheets[1];
  EXPECT_EQ(applySheet.configuration.windowTitle, "Tag Consolidation");
  EXPECT_EQ(applySheet.configuration.title, "Applying selected mappings\u2026");
  EXPECT_EQ(applySheet.configuration.detail, "Creating backup and rewriting AI tags.");
  // Unlike the analysis sheet, this one offers neither a cancel button nor a cost line.
  EXPECT_FALSE(applySheet.configuration.showsCancel);
  EXPECT_FALSE(applySheet.configuration.showsCost);
  EXPECT_EQ(applySheet.parent, window);
  EXPECT_TRUE(applySheet.ended);

  ASSERT_EQ(alertTitles(),
            (std::vector<std::string>{kAnalyzeTitle, kApplyTitle, "Tag consolidation complete"}));
  EXPECT_EQ(alerts.shown[1].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[1].message,
            "tessaro will create an automatic backup first, then replace selected AI tag aliases.\n"
            "Explicit/user tags will not be changed.");
  EXPECT_EQ(alerts.shown[1].buttons, (std::vector<std::string>{"Apply", "Cancel"}));
  EXPECT_EQ(alerts.shown[2].style, Alert::Style::informational);
  EXPECT_EQ(alerts.shown[2].message,
            "Backup created: b1\nSelected mappings: 2\nAffected items: 3\nUpdated items: 3\n"
            "Rewritten AI tag rows: 4\nOrphan tags removed: 1");
  EXPECT_TRUE(sender->isEnabled());
  EXPECT_TRUE(consolidationEnabled());
}

TEST_F(AppDelegateTagConsolidationTest, EveryWayPastTheReviewEndsAsItShould) {
  struct Case {
    const char* name;
    // Two different answers: no value means that the review was cancelled, while an empty
    // selection means that it was confirmed with nothing chosen. The first ends without an alert,
    // the second with one.
    std::optional<TagConsolidationReviewSheet::Selection> review;
    const char* applyAnswer;
    std::exception_ptr applyFailure;
    // The alerts after the analysis confirmation.
    std::vector<std::string> titles;
    // Left empty where no outcome alert follows, and the message check is then skipped.
    std::string lastMessage;
    // True when the service was called at all, so it also holds for the cases in which the apply
    // then fails.
    bool applied;
  };
  const TagConsolidationReviewSheet::Selection one{{"Machine Learning", {"ML"}}};
  // Error kinds with a text of their own come first. The last case uses noMappingsSelected as an
  // error without special handling, so it lands under "Tag consolidation failed" with its own
  // description. That differs from "nothing selected", which the dialogue catches before the
  // second confirmation.
  const Case cases[] = {
      {"review cancelled", std::nullopt, "Apply", nullptr, {}, "", false},
      {"nothing selected",
       TagConsolidationReviewSheet::Selection{},
       "Apply",
       nullptr,
       {"No mappings selected"},
       "No tag replacements were selected.",
       false},
      {"apply declined", one, "Cancel", nullptr, {kApplyTitle}, "", false},
      {"stale mappings",
       one,
       "Apply",
       std::make_exception_ptr(Service::Error(ErrorKind::scopeChangedSinceAnalysis)),
       {kApplyTitle, "Scope changed"},
       "The active Set or active sources changed after analysis. tessaro did not apply stale mappings. "
       "Please "
       "analyze again.",
       true},
      {"overlapping mappings",
       one,
       "Apply",
       std::make_exception_ptr(Service::Error::conflictingAliasMappings({"ml"})),
       {kApplyTitle, "Overlapping mappings selected"},
       "Some selected mappings overlap on the same alias. tessaro did not apply changes. Deselect "
       "conflicting "
       "rows and retry.",
       true},
      {"cancelled",
       one,
       "Apply",
       cancellation(),
       {kApplyTitle, "Tag consolidation canceled"},
       "No changes were made.",
       true},
      {"other error",
       one,
       "Apply",
       std::make_exception_ptr(Service::Error(ErrorKind::noMappingsSelected)),
       {kApplyTitle, "Tag consolidation failed"},
       "No tag mappings selected",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are scripted afresh, because the reply to the apply confirmation changes from
    // case to case.
    dialogueAlerts.choices.clear();
    dialogueAlerts.choose(kAnalyzeTitle, "Analyze");
    dialogueAlerts.choose(kApplyTitle, c.applyAnswer);
    reviewAnswer = c.review;
    tagService.applyFailure = c.applyFailure;
    tagService.applications.clear();
    alerts.shown.clear();
    activitySheets.clear();
    consolidate();

    // The analysis confirmation opens each run, so the table lists only what comes after it.
    std::vector<std::string> expected{kAnalyzeTitle};
    expected.insert(expected.end(), c.titles.begin(), c.titles.end());
    EXPECT_EQ(alertTitles(), expected);
    if (!c.lastMessage.empty()) {
      EXPECT_EQ(alerts.shown.back().message, c.lastMessage);
    }
    EXPECT_EQ(tagService.applications.size(), c.applied ? 1u : 0u);
    // The analysis sheet, then the apply sheet when it came that far, both ended.
    ASSERT_EQ(activitySheets.size(), c.applied ? 2u : 1u);
    for (const auto& sheet : activitySheets) EXPECT_TRUE(sheet->ended);
    EXPECT_TRUE(sender->isEnabled());
    EXPECT_TRUE(consolidationEnabled());
  }
}

TEST_F(AppDelegateTagConsolidationTest,
       WithoutAWindowTheAnalysisRunsUnsheetedAndTheRunEndsAfterTheScopeCheck) {
  // A hidden window counts as no window: there is nothing to attach a sheet to, and the run cannot
  // show its review even though reviewAnswer is set.
  window->surface.visible = false;
  consolidate();
  EXPECT_EQ(tagService.analyses, 1);
  EXPECT_TRUE(activitySheets.empty());
  EXPECT_EQ(tagService.progressReads, 0) << "no sheet, no polls";
  EXPECT_TRUE(reviews.empty());
  EXPECT_TRUE(tagService.applications.empty());
  EXPECT_EQ(alertTitles(), std::vector<std::string>{kAnalyzeTitle}) << "it ends silently";
  EXPECT_TRUE(consolidationEnabled());

  // The scope check still comes first.
  tagService.signatureNow = Service::ScopeSignature{"other-set", {}};
  // The alerts were not cleared after the first run, so the new outcome is read from the end of
  // the list.
  consolidate();
  EXPECT_EQ(alerts.shown.back().title, "Scope changed");
}

TEST_F(AppDelegateTagConsolidationTest, TheSenderIsDisabledForTheRunAndASecondInvocationDoesNothing) {
  // Keeps the first run inside its analysis while the other invocations are tried.
  analyzeForAnHour();
  consolidate();
  EXPECT_FALSE(sender->isEnabled());
  EXPECT_FALSE(consolidationEnabled());

  const auto second = std::make_shared<MenuItem>("Consolidate AI Tags", MenuAction::consolidateAITags);
  // Calls the delegate directly with an enabled item, past the menu's validation, so the refusal
  // must come from the delegate itself. The next line tries the command by its menu action.
  onMain([&] { delegate->startTagConsolidation(second); });
  perform(MenuAction::consolidateAITags);
  settle();
  EXPECT_TRUE(second->isEnabled()) << "the second invocation did not start a run";
  EXPECT_EQ(tagService.analyses, 1);
  EXPECT_EQ(activitySheets.size(), 1u);
  // One confirmation in total: the repeated invocations are dropped silently, with no alert to say
  // that a run is in progress.
  EXPECT_EQ(alertTitles(), std::vector<std::string>{kAnalyzeTitle});

  clock.advance(1h);
  // The hour is up, and the scripted answers carry the held run through the review and the apply.
  // One application in total means that no second run was waiting behind it.
  EXPECT_EQ(tagService.applications.size(), 1u);
  EXPECT_TRUE(sender->isEnabled());
  EXPECT_TRUE(consolidationEnabled());
}

TEST_F(AppDelegateTagConsolidationTest, WithoutATagServiceTheCommandDoesNothing) {
  // The delegate launched by SetUp has a service, so it is destroyed first, on the main thread,
  // and its remaining work is settled before another one is built over the same world.
  onMain([&] { delegate.reset(); });
  settle();
  AppDelegate::Options options = delegateOptions();
  options.tagConsolidationService = nullptr;
  delegate = std::make_unique<AppDelegate>(std::move(options));
  launch();
  // Alerts from before this point do not count; the check below is about the command alone.
  alerts.shown.clear();

  // The level is raised and the capture started before the command runs, because its only visible
  // effect is one log line.
  testing_support::ScopedLogLevel level(LogLevel::full);
  testing::internal::CaptureStdout();
  consolidate();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(alerts.shown.empty());
  // The command gives up without leaving its sender disabled, and validation still offers it.
  EXPECT_TRUE(sender->isEnabled());
  EXPECT_TRUE(consolidationEnabled());
  EXPECT_NE(output.find("Tag consolidation is not available: no tag consolidation service"),
            std::string::npos)
      << output;
}

// ---- The values the dialogue reads ---------------------------------------------------------------

TEST(TagConsolidationServiceError, DescriptionsAreTheFixedTexts) {
  struct Case {
    ErrorKind kind;
    const char* description;
  };
  // The kind for conflicting aliases is missing from this table because its text depends on the
  // keys; the next test covers it.
  for (const Case c :
       {Case{ErrorKind::openRouterAPIKeyMissing, "OpenRouter API key required"},
        Case{ErrorKind::noActiveSources, "No active sources found in the current Set"},
        Case{ErrorKind::noLLMTagsFound, "No AI-generated tags found in active sources"},
        Case{ErrorKind::noMappingsSelected, "No tag mappings selected"},
        Case{ErrorKind::invalidModelResponse, "Could not parse tag clustering response from OpenRouter"},
        Case{ErrorKind::scopeChangedSinceAnalysis,
             "The active Set or active sources changed since analysis"}}) {
    const Service::Error error(c.kind);
    EXPECT_STREQ(error.what(), c.description);
    // The static description and what() must agree, so a text can be looked up without building an
    // error.
    EXPECT_EQ(Service::Error::description(c.kind), c.description);
  }
}

TEST(TagConsolidationServiceError, ConflictsNameFiveKeysAndCountTheRest) {
  struct Case {
    std::vector<std::string> keys;
    const char* description;
  };
  // Up to five keys are listed in full. From the sixth on only a count follows, inside the outer
  // parentheses: six keys give "(and 1 more)" and seven give "(and 2 more)".
  const Case cases[] = {
      {{"ml"}, "Selected mappings overlap on aliases (ml). Deselect overlapping mappings and retry."},
      {{"a", "b", "c", "d", "e"},
       "Selected mappings overlap on aliases (a, b, c, d, e). Deselect overlapping mappings and retry."},
      {{"a", "b", "c", "d", "e", "f"},
       "Selected mappings overlap on aliases (a, b, c, d, e (and 1 more)). Deselect overlapping mappings and "
       "retry."},
      {{"a", "b", "c", "d", "e", "f", "g"},
       "Selected mappings overlap on aliases (a, b, c, d, e (and 2 more)). Deselect overlapping mappings and "
       "retry."},
  };
  for (const Case& c : cases) {
    const Service::Error error = Service::Error::conflictingAliasMappings(c.keys);
    EXPECT_EQ(error.kind(), ErrorKind::conflictingAliasMappings);
    // Only the text is shortened; the error keeps the full list of keys.
    EXPECT_EQ(error.aliasKeys(), c.keys);
    EXPECT_STREQ(error.what(), c.description);
  }
}

TEST(TagConsolidationServiceError, EqualWhenKindsAndKeysAreEqual) {
  EXPECT_EQ(Service::Error(ErrorKind::noActiveSources), Service::Error(ErrorKind::noActiveSources));
  // Written with == inside EXPECT_FALSE, so that the test exercises the equality operator itself.
  EXPECT_FALSE(Service::Error(ErrorKind::noActiveSources) == Service::Error(ErrorKind::noLLMTagsFound));
  EXPECT_EQ(Service::Error::conflictingAliasMappings({"a", "b"}),
            Service::Error::conflictingAliasMappings({"a", "b"}));
  // Keys are compared in order, so the same two keys swapped make a different error.
  EXPECT_FALSE(Service::Error::conflictingAliasMappings({"a", "b"}) ==
               Service::Error::conflictingAliasMappings({"b", "a"}));
}

TEST(OpenRouterError, OmittedOuterStatusAndMessageFollowStatusAndBody) {
  // With only a status and a body given, the outer status copies the status and the message copies
  // the body; the optional details stay empty.
  const OpenRouterClient::OpenRouterError plain(402, "Payment required");
  EXPECT_EQ(plain.status, 402);
  EXPECT_EQ(plain.outerStatus, 402);
  EXPECT_EQ(plain.body, "Payment required");
  EXPECT_EQ(plain.message, "Payment required");
  EXPECT_EQ(plain.providerCode, std::nullopt);
  EXPECT_EQ(plain.retryAfter, std::nullopt);
  EXPECT_EQ(plain.requestId, std::nullopt);
  EXPECT_EQ(plain.providerName, std::nullopt);
  EXPECT_STREQ(plain.what(), "OpenRouter error (outer 402, effective 402): Payment required");

  // An HTTP 200 whose body reports an error: status holds the effective 429 and outerStatus the
  // 200 of the response. The explicit message is used in place of the body, which is kept
  // unchanged beside it.
  const OpenRouterClient::OpenRouterError inside(429, "{\"error\":{\"code\":429}}", 200,
                                                 std::string("Rate limited"), std::string("429"), 1.5,
                                                 std::string("req-1"), std::string("Upstream"));
  EXPECT_EQ(inside.outerStatus, 200);
  EXPECT_EQ(inside.message, "Rate limited");
  EXPECT_EQ(inside.body, "{\"error\":{\"code\":429}}");
  EXPECT_EQ(inside.providerCode, "429");
  EXPECT_EQ(inside.retryAfter, 1.5);
  EXPECT_EQ(inside.requestId, "req-1");
  EXPECT_EQ(inside.providerName, "Upstream");
  // The description names both statuses, outer first, and what() returns the same text.
  EXPECT_EQ(inside.errorDescription(), "OpenRouter error (outer 200, effective 429): Rate limited");
  EXPECT_STREQ(inside.what(), "OpenRouter error (outer 200, effective 429): Rate limited");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
