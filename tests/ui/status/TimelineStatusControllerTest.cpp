// The status bar's model over a real SQLite file in a temp folder, the real search controller,
// selection and pipeline progress model, on a manual main queue; the health monitor, the web server,
// the opener, the analytics hook and the alerts are recording fakes.
#include "ui/status/TimelineStatusController.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/Pasteboard.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/UrlError.h"
#include "ui/status/StatusBarWorld.h"

namespace quorvel {
namespace {

using Case = OpenRouterIndicatorState::Case;
using Snapshot = OpenRouterHealthMonitor::Snapshot;
using Target = TimelineStatusController::RetryTarget;

// The fixture adds the bar under test to the inherited world. Tests set the key hint, the cost,
// the health snapshot and the web status first and then call make(). The fakes' callbacks read the
// world's fields at the time of the call, so a field changed later is picked up at the bar's next
// read, usually after a notice posted with post().
class TimelineStatusControllerTest : public ::testing::Test, protected testing_support::StatusBarWorld {
 protected:
  // The bar holds plain pointers to the world's pipeline, alerts, search and selection. A derived
  // destructor body runs before the base's, so the bar is gone before StatusBarWorld resets the
  // pipeline and its other members are destroyed.
  ~TimelineStatusControllerTest() override {
    onMain([&] {
      // The pointer is null when a test has let the bar go itself, as the test of notices after
      // invalidation does.
      if (bar) bar->invalidate();
      bar.reset();
    });
    // Work the bar had queued runs out here, while the objects it may refer to still exist.
    manual.runUntilIdle();
  }

  // Creates the bar on the main queue and then lets the queues run dry, so its first reads have
  // landed and a test can check state() on its next line. Anything the first state depends on has
  // to be set before this call.
  TimelineStatusController& make() {
    onMain([&] { bar = TimelineStatusController::create(statusCollaborators()); });
    manual.runUntilIdle();
    return *bar;
  }

  // Posts on the main queue and drains it, so what the bar does at once is visible on return. A
  // count read held back by the read interval is not: it also needs clock.advance().
  void post(std::string_view name, std::any payload = {}) {
    onMain([&] { center.post(name, payload); });
    manual.runUntilIdle();
  }
  const TimelineStatusState& state() { return bar->state(); }
  // Taps the indicator; its alert is the only one shown, a warning.
  void expectIndicatorWarning(const std::string& title, const std::string& message,
                              const std::vector<std::string>& buttons) {
    onMain([&] { bar->handleOpenRouterTapped(); });
    manual.runUntilIdle();
    // An ASSERT in a helper leaves just the helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The expected size of 1 also means that it suits the first alert of
    // a test and no later one.
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
    EXPECT_EQ(alerts.shown[0].title, title);
    EXPECT_EQ(alerts.shown[0].message, message);
    EXPECT_EQ(alerts.shown[0].buttons, buttons);
  }
  // Presses a button of an alert by position: the first number counts alerts in the order shown,
  // the second indexes that alert's button list. With {"Retry", "Cancel"}, answer(0, 1) cancels
  // the first alert. Answered alerts keep their place, so the next one is number 1; at() throws if
  // no such alert was shown.
  void answer(std::size_t alert, std::size_t button) {
    onMain([&] { alerts.handlers.at(alert)(button); });
    manual.runUntilIdle();
  }
  // Flattens the menu into titles for comparison, with "---" for a separator. No menu at all also
  // comes out as an empty list, so a test that must tell the two apart asks buildRetryMenu()
  // itself.
  std::vector<std::string> menuTitles() {
    std::vector<std::string> titles;
    if (const auto menu = bar->buildRetryMenu())
      for (const RetryMenuEntry& entry : *menu) titles.push_back(entry.isSeparator() ? "---" : entry.title);
    return titles;
  }
  // Reads an item's state and failure mark straight from the database, past the bar's counts:
  // "2/2" is state 2 with a mark at stage 2, "2/null" the same state without a mark. An id with no
  // row gives an empty string.
  std::string itemState(int id) {
    return db.onReadQueue([&] {
      std::string text;
      db->withReadConnection([&](sqlite3* connection) {
        sqlite3_stmt* statement = nullptr;
        // COALESCE is needed because in SQLite joining text with NULL gives NULL; an item without
        // a mark would then yield a null text pointer instead of "2/null".
        const std::string sql =
            "SELECT processing_state || '/' || COALESCE(failed_at_stage, 'null') FROM items "
            "WHERE id = " +
            std::to_string(id);
        sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW)
          text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // The text has been copied into a std::string by now; SQLite's column pointer is no longer
        // valid once the statement is finalized.
        sqlite3_finalize(statement);
      });
      return text;
    });
  }

  // Null until make() or until a test that needs its own collaborators assigns it. Being the last
  // owner here, a reset() lets a test check what happens once the controller is gone.
  std::shared_ptr<TimelineStatusController> bar;
};

// ---- Labels ---------------------------------------------------------------------------------------------

TEST_F(TimelineStatusControllerTest, StartsEmptyWithTheGateHidden) {
  make();
  EXPECT_EQ(state().totalsText, "Total items: 0");
  EXPECT_EQ(state().processingText, "Processing: OCR 0, embeds 0, summaries 0, titles 0, tags 0");
  // No key hint is set in this test, so the cost label is blank rather than showing zero dollars.
  EXPECT_EQ(state().costText, "");
  EXPECT_EQ(state().selectionText, "");
  EXPECT_EQ(state().gateText, "");
  EXPECT_FALSE(state().gateVisible);
  EXPECT_FALSE(state().retryVisible);
  // With nothing failed and nothing without content there is no menu at all, not an empty one.
  EXPECT_EQ(bar->buildRetryMenu(), std::nullopt);
}

TEST_F(TimelineStatusControllerTest, PipelineCountsAreUsedWithoutAReadAndNegativeFailuresShowZero) {
  make();
  // An item in the database the pipeline's own counts do not show: no read may happen.
  addItem(1, 0);
  onMain([&] {
    // Each stage's figure adds up the items at its ready state and at those before it, since they
    // still have to pass through it: embeds 10, summaries 10 + 15 = 25, titles 25 + 5 = 30, tags
    // 30 + 1 = 31. The 69 items in state 8 are done and count in the total alone. The failure
    // counts of -4 and -2 must leave no "failed" text behind.
    pipeline->applyProgress(
        nlohmann::json{{"totalItems", 100},
                       {"stateCounts", {{"0", 10}, {"2", 15}, {"4", 5}, {"6", 1}, {"8", 69}}},
                       {"failedCounts", {{"2", 1}, {"0", -4}}},
                       {"noContentCounts", {{"2", 3}}},
                       {"ocrNoContent", 1},
                       {"ocrFailed", -2}});
    // The OCR backlog arrives by a call of its own and not with the progress JSON. The label shows
    // the sum of the two numbers, here 1 + 1 = 2.
    pipeline->updateOCRMetrics(1, 1);
  });
  manual.runUntilIdle();
  EXPECT_EQ(state().totalsText, "Total items: 100");
  EXPECT_EQ(
      state().processingText,
      "Processing: OCR 2 (1 without text), embeds 10, summaries 25 (3 without content, 1 failed), titles "
      "30, tags 31");
  EXPECT_TRUE(state().retryVisible);
  EXPECT_TRUE(state().retryEnabled);
  // A stage with either kind of mark gets a retry entry, but "Show failed" needs real failures.
  // OCR has one item without text and a failure count below zero, so it gets the first entry and
  // not the second.
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Retry OCR (1 without text)",
                                                    "Retry summaries (3 without content, 1 failed)", "---",
                                                    "Show failed summaries"}));
}

// The pipeline model has had no progress here, so the counts come from the database. Items 1 and 2
// still wait for summaries, titles and tags, hence 2 at each of those stages, while item 1 alone
// waits for embeds.
TEST_F(TimelineStatusControllerTest, EmptyPipelineModelReadsTheDatabaseAndItemChangesReadAgain) {
  addItem(1, 0);
  addItem(2, 2, /*mark=*/2, /*kind=*/1);
  // An item can be past every stage and still carry a mark. This one in state 8 adds nothing to
  // the titles backlog, but it is the "1 without content" in that label.
  addItem(3, 8, /*mark=*/4, /*kind=*/2);
  make();
  EXPECT_EQ(state().totalsText, "Total items: 3");
  EXPECT_EQ(state().processingText,
            "Processing: OCR 0, embeds 1, summaries 2 (1 failed), titles 2 (1 without content), tags 2");
  addItem(4, 8);
  // addItem() writes the row without posting a notice, so the bar has not been told yet and keeps
  // its old total.
  EXPECT_EQ(state().totalsText, "Total items: 3");
  post(quorvelItemsMutated);
  // Read again once the interval since the last read is over.
  clock.advance(TimelineStatusController::kMetricsReadInterval);
  EXPECT_EQ(state().totalsText, "Total items: 4");
}

// Two sources of counts compete: the pipeline's last progress and the bar's own read of the
// library. The newer one has to win, and a model change that brings no new counts must not make
// old progress look new again.
TEST_F(TimelineStatusControllerTest, AfterASourceRemovalTheCountsFollowTheLibraryWhateverTheModelTellsNext) {
  // Three finished items belong to source 1 and stay. Source 2 gets two more, one of them
  // unprocessed, so the total goes from 5 to 3 and the backlog from 1 to 0 when it is removed.
  for (int id = 1; id <= 3; ++id) addItem(id, 8);
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, display_name, set_id, is_active, is_internal) "
        "VALUES (2, 'folder', 'g', 'G', 'a', 1, 0);"
        "INSERT INTO items (id, source_id, item_id, display_name, title, content, processing_state) "
        "VALUES (4, 2, 'item-4', 'n', 't', 'text', 0), (5, 2, 'item-5', 'n', 't', 'text', 8);",
        "test.items");
  });
  make();
  // The pipeline's last progress notice, from before the removal.
  onMain([&] {
    pipeline->applyProgress(nlohmann::json{{"totalItems", 5}, {"stateCounts", {{"0", 1}, {"8", 4}}}});
  });
  manual.runUntilIdle();
  // Asserted, not just expected: the steps below prove something only if the pipeline's 5 was on
  // show before the removal.
  ASSERT_EQ(state().totalsText, "Total items: 5");
  ASSERT_EQ(state().processingText, "Processing: OCR 0, embeds 1, summaries 1, titles 1, tags 1");

  // The source goes while the pipeline has nothing to do, so no progress notice follows.
  const SourceDeletionOutcome removed = db.onWriteQueue([&] {
    return db->sources().removeSourceAtomically(SourceDeletionTarget{2, "g", "a", "folder"});
  });
  ASSERT_TRUE(removed.isDeleted());
  post(quorvelItemsMutated);
  clock.advance(TimelineStatusController::kMetricsReadInterval);
  // The model still holds its total of 5 here; the 3 comes from the read that the item notice
  // asked for.
  EXPECT_EQ(state().totalsText, "Total items: 3");

  // What opening a chat from the history brings about: other rows in view, the OCR backlog told.
  onMain([&] {
    // Both calls change the model without touching its item counts. If the bar took any model
    // change as fresh progress, the total would jump back to 5.
    pipeline->updateVisibleItems({"/notes/a.md"});
    pipeline->updateOCRMetrics(2, 0);
  });
  manual.runUntilIdle();
  EXPECT_EQ(state().totalsText, "Total items: 3");
  // The label mixes its origins at this point: the OCR figure is the pipeline's 2, while the other
  // stages come from the library read.
  EXPECT_EQ(state().processingText, "Processing: OCR 2, embeds 0, summaries 0, titles 0, tags 0");
  onMain([&] { pipeline->endOCR(); });
  manual.runUntilIdle();
  EXPECT_EQ(state().totalsText, "Total items: 3");
  EXPECT_EQ(state().processingText, "Processing: OCR 0, embeds 0, summaries 0, titles 0, tags 0");

  // The pipeline's next notice is newer than the bar's read, and is shown.
  onMain([&] {
    // The total of 4 differs from the 3 rows left in the library, which makes it plain that this
    // figure came from the new progress and not from another read.
    pipeline->applyProgress(nlohmann::json{{"totalItems", 4}, {"stateCounts", {{"0", 1}, {"8", 3}}}});
  });
  manual.runUntilIdle();
  EXPECT_EQ(state().totalsText, "Total items: 4");
}

TEST_F(TimelineStatusControllerTest, AStreamOfItemChangesIsCountedAtMostOnceAnIntervalAndAtItsEnd) {
  make();
  // The trace starts after make(), so the read at the bar's start is not among those counted.
  testing_support::ReadQueueStatementTrace trace(db);
  // Picks the bar's count query out of the other reads by a piece of its SQL. A change to the
  // grouping in that query has to be repeated here and in the next test, or the reads are no
  // longer found.
  const auto countReads = [&] { return trace.parameterCounts("GROUP BY s.id, i.processing_state").size(); };
  // A hundred notices over a second, as an index session's chunks post them.
  for (int id = 1; id <= 100; ++id) {
    addItem(id, 0);
    post(quorvelItemsMutated);
    // A hundred steps of 10 ms make one second. The clock has to move inside the loop, because a
    // read waiting for the interval runs when the clock reaches it and not when the queue is
    // drained.
    clock.advance(std::chrono::milliseconds(10));
  }
  // The lower bound shows that the label keeps up while changes stream in; the upper one that a
  // hundred notices do not cause a hundred reads.
  EXPECT_GE(countReads(), 3u);
  EXPECT_LE(countReads(), 5u);
  // The last change is counted once the interval has passed, and then nothing more is read.
  clock.advance(TimelineStatusController::kMetricsReadInterval);
  EXPECT_EQ(state().totalsText, "Total items: 100");
  const std::size_t reads = countReads();
  clock.advance(std::chrono::seconds(2));
  // No read repeats on its own: two further seconds without a notice leave the number as it was.
  EXPECT_EQ(countReads(), reads);
}

TEST_F(TimelineStatusControllerTest, RefreshesAskedForTogetherShareOneRead) {
  make();
  addItem(1, 0);
  testing_support::ReadQueueStatementTrace trace(db);
  // Both requests are made in one main-queue block, so no read can come between them and the
  // second finds the first still outstanding.
  onMain([&] {
    bar->refreshMetricsFromDB();
    bar->refreshMetricsFromDB();
  });
  // The read at the bar's start was just now: the next waits for the interval.
  clock.advance(TimelineStatusController::kMetricsReadInterval);
  EXPECT_EQ(state().totalsText, "Total items: 1");
  EXPECT_EQ(trace.parameterCounts("GROUP BY s.id, i.processing_state").size(), 1u);
  // Invalidated before the read ran: nothing is applied.
  addItem(2, 0);
  onMain([&] {
    bar->refreshMetricsFromDB();
    bar->invalidate();
  });
  manual.runUntilIdle();
  // The database holds two items by now; a total of 1 shows that the request was dropped together
  // with the bar.
  EXPECT_EQ(state().totalsText, "Total items: 1");
}

TEST_F(TimelineStatusControllerTest, CostLabelNeedsTheKeyHintAndIgnoresUnchangedFigures) {
  setKeyHint(true);
  // Five decimals are shown, rounded: 0.123456 becomes $0.12346, and 0.001 is filled up to
  // $0.00100.
  cost = {0.123456, 0.001};
  make();
  EXPECT_EQ(state().costText, "Cost (OpenRouter key): $0.12346 (last app: $0.00100)");
  int changes = 0;
  // Installed after make(), so the changes made during the start are not counted. The notice that
  // follows brings the same figures, and the listener must not be called for it.
  bar->setChanged([&] { ++changes; });
  post(quorvelOpenRouterCostUpdated, nlohmann::json{{"delta", 0}});
  EXPECT_EQ(changes, 0);
  // The label is built from the figures the bar fetches and not by adding up the notice's delta:
  // 0.123456 + 0.25 would not give the 0.50000 expected below.
  cost = {0.5, 0.25};
  post(quorvelOpenRouterCostUpdated, nlohmann::json{{"delta", 0.25}});
  EXPECT_EQ(state().costText, "Cost (OpenRouter key): $0.50000 (last app: $0.25000)");

  // Without the key hint even figures above zero give a blank label.
  EXPECT_EQ(TimelineStatusController::costLabelText(false, 1, 1), "");
}

TEST(TimelineStatusControllerRulesTest, CostTextIgnoresTheLocale) {
  // A German locale writes "," as the decimal mark; the label keeps ".". Where the machine has no
  // German locale the process's stays as it is.
  const std::locale saved = std::locale::global(std::locale::classic());
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the pointer setlocale returns may no longer be valid after the next call to it.
  const std::string savedNumeric = previous != nullptr ? previous : "C";
  // The std::locale constructor throws when the system does not have the named locale. The test
  // then still runs, though without a comma locale to tell the difference.
  try {
    std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
  }
  // C++ streams follow the global std::locale and the printf family follows the C locale, so both
  // are switched to cover either way of formatting.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const std::string text = TimelineStatusController::costLabelText(true, 0.123456, 0.001);
  // Both locales are put back before the comparison, so the outcome of this test cannot affect the
  // number formatting of later ones in the same process.
  std::setlocale(LC_NUMERIC, savedNumeric.c_str());
  std::locale::global(saved);
  EXPECT_EQ(text, "Cost (OpenRouter key): $0.12346 (last app: $0.00100)");
}

TEST(TimelineStatusControllerRulesTest, GateLabelRules) {
  struct Row {
    std::string reason;
    std::optional<std::string> detail;
    // No value means that the label is hidden.
    std::optional<std::string> shown;
  };
  // The reason is trimmed before it is judged, so " Idle " is hidden just like "Idle". A blank
  // reason hides the label even when there is a detail, and a blank detail drops the colon with
  // it: "Paused" and three spaces give "Paused". The ordinary working reasons stay hidden even
  // with a detail, as "2 in flight" shows.
  const std::vector<Row> rows = {
      {"Running", std::nullopt, std::nullopt},
      {"Online concurrency limit", "2 in flight", std::nullopt},
      {" Idle ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  \n", "detail", std::nullopt},
      {"Maintenance", "database optimization", "Maintenance: database optimization"},
      {"Paused", "   ", "Paused"},
      {"Paused (scrolling)", std::nullopt, "Paused (scrolling)"},
      {" Waiting for UI ", " minimum delay 120ms ", "Waiting for UI: minimum delay 120ms"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(TimelineStatusController::gateLabelText(row.reason, row.detail), row.shown) << row.reason;
}

TEST_F(TimelineStatusControllerTest, GateNoticeSetsTheLabelAndTheRetryPendingFlag) {
  // Without the hint the indicator would report a missing key, and the idle tooltips checked below
  // would not appear.
  setKeyHint(true);
  make();
  post(
      quorvelPipelineGateReasonChanged,
      nlohmann::json{{"reason", "Maintenance"}, {"detail", "database optimization"}, {"retryPending", true}});
  EXPECT_TRUE(state().gateVisible);
  EXPECT_EQ(state().gateText, "Maintenance: database optimization");
  EXPECT_TRUE(state().openRouterRetryPending);
  EXPECT_EQ(state().openRouterToolTip, "OpenRouter: idle \u2022 Retry pending");
  // Values of the wrong type count as missing.
  post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", 4}, {"retryPending", "yes"}});
  EXPECT_FALSE(state().gateVisible);
  EXPECT_FALSE(state().openRouterRetryPending);
  EXPECT_EQ(state().openRouterToolTip, "OpenRouter: idle");
}

TEST_F(TimelineStatusControllerTest, SelectionLabelCountsMultiItemSelectionsOnly) {
  make();
  onMain([&] {
    // The label is updated within the call, so these checks need no drain of the queue.
    selection.setSelection(TimelineSelection::items({3, 9}), SelectionModelTrigger::userAction);
  });
  EXPECT_EQ(state().selectionText, "2 items selected");
  // What counts is the number of items and not the kind of selection: a list holding one item
  // gives no text, the same as a single item or a day.
  onMain([&] { selection.setSelection(TimelineSelection::items({3}), SelectionModelTrigger::userAction); });
  EXPECT_EQ(state().selectionText, "");
  onMain([&] {
    selection.setSelection(TimelineSelection::items({3, 9}), SelectionModelTrigger::userAction);
  });
  onMain([&] { selection.setSelection(TimelineSelection::item(3), SelectionModelTrigger::userAction); });
  EXPECT_EQ(state().selectionText, "");
  onMain([&] {
    selection.setSelection(TimelineSelection::day(std::chrono::system_clock::time_point{}),
                           SelectionModelTrigger::programmatic);
  });
  EXPECT_EQ(state().selectionText, "");
}

// Each notice below would normally change a label. After invalidate() the labels must keep the
// values they had at the start.
TEST_F(TimelineStatusControllerTest, NothingReachesTheBarAfterInvalidate) {
  make();
  onMain([&] { bar->invalidate(); });
  addItem(1, 0);
  post(quorvelItemsMutated);
  post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Paused"}});
  onMain([&] {
    selection.setSelection(TimelineSelection::items({1, 2}), SelectionModelTrigger::userAction);
  });
  manual.runUntilIdle();
  EXPECT_EQ(state().totalsText, "Total items: 0");
  EXPECT_FALSE(state().gateVisible);
  EXPECT_EQ(state().selectionText, "");
  // A controller that is gone: the queued notice finds nothing.
  onMain([&] {
    // The notice is posted and the last reference dropped in one main-queue block, so anything the
    // notice has queued runs after the controller is gone. Draining must then pass without
    // touching it.
    center.post(quorvelItemsMutated);
    bar.reset();
  });
  manual.runUntilIdle();
}

TEST_F(TimelineStatusControllerTest, WalkthroughAnchorsFallBackToTheProcessingLabel) {
  make();
  // The first value says whether the retry button is hidden, the second how wide the cost label
  // is. The view supplies both, and a step whose own target is not there to point at falls back to
  // the processing label.
  const TimelineStatusController::AnchorFacts hidden{true, 0};
  EXPECT_EQ(bar->walkthroughAnchorView(13, hidden), StatusBarAnchorView::openRouterIndicator);
  EXPECT_EQ(bar->walkthroughAnchorView(14, hidden), StatusBarAnchorView::webAccessIndicator);
  EXPECT_EQ(bar->walkthroughAnchorView(15, hidden), StatusBarAnchorView::processingLabel);
  EXPECT_EQ(bar->walkthroughAnchorView(15, {false, 0}), StatusBarAnchorView::retryButton);
  EXPECT_EQ(bar->walkthroughAnchorView(16, hidden), StatusBarAnchorView::processingLabel);
  // No key hint: the cost label is empty.
  EXPECT_EQ(bar->walkthroughAnchorView(17, {true, 300}), StatusBarAnchorView::processingLabel);
  // Step 12 does not belong to the status bar, so there is no anchor and no fallback either.
  EXPECT_EQ(bar->walkthroughAnchorView(12, hidden), std::nullopt);
  post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Paused"}});
  EXPECT_EQ(bar->walkthroughAnchorView(16, hidden), StatusBarAnchorView::gateLabel);
  setKeyHint(true);
  // The hint was changed after the bar's start, so a notice is posted to have it looked at again
  // before the cost label is expected.
  post(quorvelAIOperationalModeChanged);
  EXPECT_EQ(bar->walkthroughAnchorView(17, {true, 300}), StatusBarAnchorView::costLabel);
  // The label has text now, but at a size of 1 it counts as not really shown, and the step falls
  // back as before.
  EXPECT_EQ(bar->walkthroughAnchorView(17, {true, 1}), StatusBarAnchorView::processingLabel);
}

TEST_F(TimelineStatusControllerTest, FeedbackAndWalkthroughButtons) {
  make();
  // Declared ahead of the observation and therefore destroyed after it, since the observer's
  // callback writes into this list.
  std::vector<std::string> notices;
  auto observation = center.addObserver(std::string(quorvelStartWalkthrough),
                                        [&](const platform::Notification& n) { notices.push_back(n.name); });
  onMain([&] {
    bar->handleFeedbackButtonTapped();
    bar->handleWalkthroughButtonTapped();
  });
  manual.runUntilIdle();
  // The two buttons take different ways: feedback goes through the opener, recorded as link id and
  // trigger with a space between, while the walkthrough reports to analytics and posts a notice
  // for others to act on.
  EXPECT_EQ(opened, (std::vector<std::string>{"feedback_form timeline_status_feedback"}));
  EXPECT_EQ(walkthroughs, (std::vector<std::string>{"timeline_status"}));
  EXPECT_EQ(notices, (std::vector<std::string>{"quorvelStartWalkthrough"}));
}

// ---- Indicators -----------------------------------------------------------------------------------------

TEST_F(TimelineStatusControllerTest, MissingKeyHintShowsTheIssueWithoutASnapshot) {
  make();
  EXPECT_EQ(state().openRouter.state, Case::issue);
  EXPECT_EQ(state().openRouter.kind, OpenRouterHealthIssueKind::missingApiKey());
  EXPECT_EQ(TimelineStatusController::openRouterDotFill(state().openRouter), StatusDotFill::red);
  EXPECT_EQ(state().openRouterToolTip, "OpenRouter: API key missing");
  // The missing key is settled from the hint alone, and the health monitor is not asked.
  EXPECT_EQ(snapshotsTaken, 0);
}

TEST_F(TimelineStatusControllerTest, HealthSnapshotsSetTheIndicator) {
  setKeyHint(true);
  snapshot.inFlightRequests = 2;
  // The epoch will do as a time, because the indicator looks at whether a waiting time is present.
  // With two requests in flight as well, waiting wins over active.
  snapshot.waitingForConnectivitySince = std::chrono::system_clock::time_point{};
  make();
  EXPECT_EQ(snapshotsTaken, 1);
  EXPECT_EQ(state().openRouter.state, Case::waiting);
  EXPECT_EQ(TimelineStatusController::openRouterDotFill(state().openRouter), StatusDotFill::orange);
  EXPECT_EQ(state().openRouterToolTip, "OpenRouter: waiting for network connectivity");

  // The waiting time is left set on purpose: with no request in flight it no longer counts, and
  // the indicator turns idle.
  snapshot.inFlightRequests = 0;
  post(quorvelOpenRouterHealthChanged);
  EXPECT_EQ(state().openRouter.state, Case::idle);
  EXPECT_EQ(TimelineStatusController::openRouterDotFill(state().openRouter), StatusDotFill::none);
  EXPECT_EQ(state().openRouterToolTip, "OpenRouter: idle");

  snapshot.inFlightRequests = 1;
  snapshot.waitingForConnectivitySince.reset();
  // The notice carries no data; the bar answers it by taking a fresh snapshot, which is where the
  // new values come from.
  post(quorvelOpenRouterHealthChanged);
  EXPECT_EQ(TimelineStatusController::openRouterDotFill(state().openRouter), StatusDotFill::green);
}

TEST(TimelineStatusControllerRulesTest, OpenRouterToolTipsAndTheRetryPendingDot) {
  using Kind = OpenRouterHealthIssueKind;
  struct Row {
    OpenRouterIndicatorState state;
    std::string toolTip;
  };
  // The tooltip follows from the kind of issue and leaves the message out, so no "x" turns up in
  // the expected texts. The kind "other" has no wording of its own and shows its message, here
  // "boom". A timeout is told apart from other network errors by its code.
  const std::vector<Row> rows = {
      {OpenRouterIndicatorState::of(Case::active), "OpenRouter: active"},
      {OpenRouterIndicatorState::issue(Kind::network(platform::UrlError::Code::timedOut), "x"),
       "OpenRouter: request timed out"},
      {OpenRouterIndicatorState::issue(Kind::network(), "x"), "OpenRouter: network error"},
      {OpenRouterIndicatorState::issue(Kind::server(503), "x"), "OpenRouter: server error"},
      {OpenRouterIndicatorState::issue(Kind::invalidApiKey(), "x"), "OpenRouter: API key invalid"},
      {OpenRouterIndicatorState::issue(Kind::noCredits(), "x"), "OpenRouter: no credits"},
      {OpenRouterIndicatorState::issue(Kind::rateLimited(), "x"), "OpenRouter: rate limited"},
      {OpenRouterIndicatorState::issue(Kind::other(), "boom"), "OpenRouter error: boom"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(TimelineStatusController::openRouterToolTip(row.state, false), row.toolTip);
  // Pins the number behind the enum value, so that renumbering the codes fails here.
  EXPECT_EQ(static_cast<int>(platform::UrlError::Code::timedOut), -1001);

  const OpenRouterIndicatorState idle = OpenRouterIndicatorState::of(Case::idle);
  const OpenRouterIndicatorState active = OpenRouterIndicatorState::of(Case::active);
  EXPECT_EQ(TimelineStatusController::openRouterToolTip(idle, true), "OpenRouter: idle \u2022 Retry pending");
  EXPECT_EQ(TimelineStatusController::openRouterToolTip(active, true),
            "OpenRouter: active \u2022 Retry pending");
  // The dot marks a pending retry on an indicator that would otherwise show nothing. An active one
  // has a dot already, so there the tooltip alone mentions the retry.
  EXPECT_TRUE(TimelineStatusController::drawsRetryPendingDot(idle, true));
  EXPECT_FALSE(TimelineStatusController::drawsRetryPendingDot(active, true));
  EXPECT_FALSE(TimelineStatusController::drawsRetryPendingDot(idle, false));
}

TEST(TimelineStatusControllerRulesTest, WebAccessIndicatorTable) {
  using State = WebAccessServerStatus::State;
  using Indicator = WebAccessIndicatorState;
  struct Row {
    bool enabled;
    bool remote;
    WebAccessServerStatus status;
    Indicator state;
    std::string toolTip;
  };
  // The setting comes first: a server that is running counts as off when access is disabled.
  // Remote needs both the remote setting and an address; with one of them missing the state is
  // limited. A failure text is added after a colon, and an empty text is treated like none.
  const std::vector<Row> rows = {
      {false, true, {State::running, {"100.64.0.2"}, std::nullopt}, Indicator::inactive, "Web Server off"},
      {true, false, {State::stopped, {}, std::nullopt}, Indicator::inactive, "Web Server not running"},
      {true, false, {State::starting, {}, std::nullopt}, Indicator::limited, "Web Server starting\u2026"},
      {true,
       true,
       {State::running, {}, std::nullopt},
       Indicator::limited,
       "Web Server running on local network only"},
      {true,
       false,
       {State::running, {"100.64.0.2"}, std::nullopt},
       Indicator::limited,
       "Web Server running on local network only"},
      {true,
       true,
       {State::running, {"100.64.0.2"}, std::nullopt},
       Indicator::remote,
       "Web Server running with Tailscale remote access"},
      {true,
       false,
       {State::failed, {}, "Server failed: Address already in use"},
       Indicator::inactive,
       "Web Server error: Server failed: Address already in use"},
      {true, false, {State::failed, {}, ""}, Indicator::inactive, "Web Server error"},
      {true, false, {State::failed, {}, std::nullopt}, Indicator::inactive, "Web Server error"},
  };
  for (const Row& row : rows) {
    const auto [state, toolTip] =
        TimelineStatusController::webAccessIndicator(row.enabled, row.remote, row.status);
    EXPECT_EQ(state, row.state) << row.toolTip;
    EXPECT_EQ(toolTip, row.toolTip);
  }
}

TEST_F(TimelineStatusControllerTest, WebIndicatorFollowsTheServerAndItsClickOpensThePane) {
  web.stored = {true, true};
  web.current = {WebAccessServerStatus::State::running, {"100.64.0.2"}, std::nullopt};
  make();
  EXPECT_EQ(state().webAccess, WebAccessIndicatorState::remote);
  web.current = {WebAccessServerStatus::State::failed, {}, "Server failed: Address already in use"};
  // The new status sits in the fake until this notice makes the bar read it again.
  post(quorvelWebServerStatusDidChange);
  EXPECT_EQ(state().webAccess, WebAccessIndicatorState::inactive);
  EXPECT_EQ(state().webAccessToolTip, "Web Server error: Server failed: Address already in use");

  std::vector<std::string> notices;
  auto observation = center.addObserver(std::string(quorvelShowWebAccessTab),
                                        [&](const platform::Notification& n) { notices.push_back(n.name); });
  onMain([&] { bar->handleWebAccessTapped(); });
  // Checked without draining the queue: the click posts its notice within the call.
  EXPECT_EQ(notices, (std::vector<std::string>{"quorvelShowWebAccessTab"}));
}

// ---- Alerts ---------------------------------------------------------------------------------------------

TEST(TimelineStatusControllerRulesTest, AlertDetailsAreTrimmedAndCutAt400Characters) {
  EXPECT_EQ(TimelineStatusController::formatAlertDetails("  short \n"), "short");
  const std::string exact(400, 'x');
  // Exactly 400 characters pass unchanged. One more, and the first 400 are kept with an ellipsis
  // behind them.
  EXPECT_EQ(TimelineStatusController::formatAlertDetails(exact), exact);
  EXPECT_EQ(TimelineStatusController::formatAlertDetails(exact + "y"), exact + "\u2026");
  // Whole characters: an accented letter is never split.
  std::string accented;
  // Each letter is an "e" with a combining accent: two code points and 1 + 2 = 3 bytes in UTF-8,
  // but one character to the reader. The 401 letters are therefore cut after 400 * 3 = 1200 bytes,
  // which a cut by bytes or code points would miss.
  for (int i = 0; i < 401; ++i) accented += "e\u0301";
  const std::string cut = TimelineStatusController::formatAlertDetails(accented);
  EXPECT_EQ(cut, accented.substr(0, 400 * 3) + "\u2026");
}

TEST_F(TimelineStatusControllerTest, EmptyStoredKeyShowsTheKeyRequiredAlert) {
  // The hint and the stored key disagree: the hint says that there is a key, but loading it gives
  // none. The tap has to go by the loaded key and ask for one.
  setKeyHint(true);
  storedKey.reset();
  make();
  ASSERT_NO_FATAL_FAILURE(expectIndicatorWarning(
      "OpenRouter API key required",
      "tessaro needs an OpenRouter API key for chat and Online mode processing. Add your key in Settings "
      "\u2192 AI.",
      {"Open Settings", "Open OpenRouter Keys\u2026", "OK"}));
  answer(0, 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"open_router_keys timeline_status_openrouter_missing_key"}));

  std::vector<std::string> notices;
  auto observation = center.addObserver(std::string(quorvelShowAITab),
                                        [&](const platform::Notification& n) { notices.push_back(n.name); });
  // Every tap shows a new alert, so this one is answered as number 1. Its button 0 leads to the
  // settings by way of a notice, while button 1 above went through the opener.
  onMain([&] { bar->handleOpenRouterTapped(); });
  manual.runUntilIdle();
  answer(1, 0);
  EXPECT_EQ(notices, (std::vector<std::string>{"quorvelShowAITab"}));
}

// A keyring locked at the start whose unlock prompt is declined keeps the stored key back: once the
// run's read ends the indicator and its alert say that the keyring is locked and how to unlock it,
// not that a key is missing; a key the keyring gives later ends it.
TEST_F(TimelineStatusControllerTest, AKeyringThatKeptTheKeyBackIsToldAsLockedOnceTheReadEnds) {
  setKeyHint(true);
  storedKey.reset();
  bool refused = false;
  std::vector<std::function<void()>> readsEnding;
  TimelineStatusController::Collaborators c = statusCollaborators();
  c.storedKeyRefused = [&] { return refused; };
  // Keeps the callback instead of calling it, so the test decides when the key read ends and can
  // check the state before and after.
  c.whenStoredKeyRead = [&](std::function<void()> done) { readsEnding.push_back(std::move(done)); };
  onMain([&] { bar = TimelineStatusController::create(std::move(c)); });
  manual.runUntilIdle();
  // Until the read has ended the bar must not claim that the keyring is locked.
  EXPECT_FALSE(state().openRouter.keyringLocked);
  ASSERT_EQ(readsEnding.size(), 1u);
  refused = true;
  // Called from the test's own thread and not through onMain(); the result is looked at after the
  // queue has been drained.
  readsEnding[0]();
  manual.runUntilIdle();
  EXPECT_EQ(state().openRouter, OpenRouterIndicatorState::lockedKeyring());
  EXPECT_EQ(state().openRouterToolTip, "OpenRouter: keyring locked, API key not readable");
  // The pipeline's requests, which found no key, change nothing of that.
  snapshot.issue = OpenRouterHealthIssue{
      OpenRouterHealthIssueKind::missingApiKey(), "OpenRouter API key required", std::nullopt, {}};
  post(quorvelOpenRouterHealthChanged);
  // A snapshot with a missing-key issue would normally set that issue. The locked state has to
  // outlast it, or the user would be told to add a key that is already stored.
  EXPECT_TRUE(state().openRouter.keyringLocked);

  std::vector<std::string> notices;
  auto observation = center.addObserver(std::string(quorvelShowAITab),
                                        [&](const platform::Notification& n) { notices.push_back(n.name); });
  // No button leads to the OpenRouter keys page here, because the user has a key and needs to
  // unlock the keyring or enter the key again.
  ASSERT_NO_FATAL_FAILURE(expectIndicatorWarning(
      "Keyring locked",
      "The keyring is locked, so your OpenRouter API key could not be read. Unlock it (your desktop's "
      "passwords and keys manager does, or logging in again), then start tessaro again, or enter the key "
      "again in Settings \u2192 AI to store it. Until then chat and Online mode processing wait.",
      {"Open Settings", "OK"}));
  answer(0, 0);
  EXPECT_EQ(notices, (std::vector<std::string>{"quorvelShowAITab"}));

  // All three have to change for the indicator to recover: the refusal ends, a key can be loaded
  // and the old issue is gone. The health notice then makes the bar look again.
  refused = false;
  storedKey = "sk-or-saved";
  snapshot.issue.reset();
  post(quorvelOpenRouterHealthChanged);
  EXPECT_EQ(state().openRouter, OpenRouterIndicatorState::of(Case::idle));
}

TEST_F(TimelineStatusControllerTest, IdleAlertWithARetryPending) {
  setKeyHint(true);
  make();
  // "Running" keeps the gate label hidden, but the retry flag in the same notice still counts and
  // changes the alert's title and text.
  post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Running"}, {"retryPending", true}});
  onMain([&] { bar->handleOpenRouterTapped(); });
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::informational);
  EXPECT_EQ(alerts.shown[0].title, "OpenRouter idle (retry pending)");
  // The snapshot has no last success, so the second line says so instead of giving a time.
  EXPECT_EQ(alerts.shown[0].message,
            "Pipeline retry pending \u2014 deferred items will be retried automatically.\nNo successful "
            "OpenRouter requests yet.");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"OK"}));
}

TEST_F(TimelineStatusControllerTest, StateAlertsNameTheCountsAndTimes) {
  make();
  Snapshot taken;
  // 30 * 365 = 10950 days after 1 January 1970. The seven leap days in between are not included,
  // which puts the date at 25 December 1999 and not at 1 January 2000. The text is the same on
  // every machine because the collaborators fix the locale to en_US and the zone to UTC.
  taken.lastSuccessAt = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 30);
  Alert alert = bar->openRouterStatusAlert("key", taken, false);
  EXPECT_EQ(alert.title, "OpenRouter idle");
  EXPECT_EQ(alert.message, "Last successful request: Dec 25, 1999, 12:00\u202fAM");
  taken.inFlightRequests = 3;
  alert = bar->openRouterStatusAlert("key", taken, false);
  EXPECT_EQ(alert.title, "OpenRouter active");
  EXPECT_EQ(alert.message, "Requests in flight: 3");
  // The waiting state takes over the title again, while the message keeps the number of requests
  // and adds the time. The last success is no longer mentioned once requests are in flight.
  taken.waitingForConnectivitySince = taken.lastSuccessAt;
  alert = bar->openRouterStatusAlert("key", taken, false);
  EXPECT_EQ(alert.title, "OpenRouter waiting for connectivity");
  EXPECT_EQ(alert.message, "Requests in flight: 3\nWaiting since: Dec 25, 1999, 12:00\u202fAM");
}

TEST_F(TimelineStatusControllerTest, IssueAlertsTitlesAndButtons) {
  make();
  using Kind = OpenRouterHealthIssueKind;
  struct Row {
    Kind kind;
    bool details;
    std::string title;
    std::vector<std::string> buttons;
  };
  // "Copy Details" depends on the kind as well as on the details: the server error has details and
  // still offers just OK. Where it is offered, it stands directly before OK.
  const std::vector<Row> rows = {
      {Kind::network(), false, "OpenRouter network error", {"OK"}},
      {Kind::server(500), true, "OpenRouter server error", {"OK"}},
      {Kind::rateLimited(), false, "OpenRouter rate limited", {"OK"}},
      {Kind::missingApiKey(),
       false,
       "OpenRouter API key required",
       {"Open Settings", "Open OpenRouter Keys\u2026", "OK"}},
      {Kind::invalidApiKey(),
       false,
       "OpenRouter API key invalid",
       {"Open Settings", "Open OpenRouter Keys\u2026", "OK"}},
      {Kind::noCredits(),
       true,
       "OpenRouter credits exhausted",
       {"Open OpenRouter Dashboard\u2026", "Copy Details", "OK"}},
      {Kind::noCredits(), false, "OpenRouter credits exhausted", {"Open OpenRouter Dashboard\u2026", "OK"}},
      {Kind::other(), true, "OpenRouter error", {"Copy Details", "OK"}},
      {Kind::other(), false, "OpenRouter error", {"OK"}},
  };
  for (const Row& row : rows) {
    Snapshot taken;
    taken.issue =
        OpenRouterHealthIssue{row.kind,
                              " the message ",
                              row.details ? std::optional<std::string>("the details") : std::nullopt,
                              {}};
    // A retry is passed as pending in every row, and none of the titles mentions it: an issue
    // takes precedence over the idle wording.
    const Alert alert = bar->openRouterStatusAlert("key", taken, true);
    EXPECT_EQ(alert.title, row.title);
    EXPECT_EQ(alert.buttons, row.buttons) << row.title;
    // Details replace the message when there are any; otherwise the message is shown with its
    // outer spaces trimmed.
    EXPECT_EQ(alert.message, row.details ? "the details" : "the message");
    EXPECT_EQ(alert.style,
              row.kind == Kind::rateLimited() ? Alert::Style::informational : Alert::Style::warning);
  }
}

TEST_F(TimelineStatusControllerTest, InvalidKeyAlertCopiesTheWholeDetails) {
  setKeyHint(true);
  // 401 characters, one more than an alert shows, so that the shortened text and the whole one can
  // be told apart.
  const std::string details = std::string(400, 'd') + "e";
  snapshot.issue = OpenRouterHealthIssue{OpenRouterHealthIssueKind::invalidApiKey(), "bad key", details, {}};
  make();
  onMain([&] { bar->handleOpenRouterTapped(); });
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  // With details the copy button takes the place of OK, which this alert has when there are none;
  // the number of buttons stays at three.
  EXPECT_EQ(alerts.shown[0].buttons,
            (std::vector<std::string>{"Open Settings", "Open OpenRouter Keys\u2026", "Copy Details"}));
  EXPECT_EQ(alerts.shown[0].message, std::string(400, 'd') + "\u2026");
  answer(0, 2);
  // The pasteboard gets all 401 characters, including the "e" that the alert cut off.
  EXPECT_EQ(pasteboard.string(), details);

  onMain([&] { bar->handleOpenRouterTapped(); });
  manual.runUntilIdle();
  answer(1, 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"open_router_keys timeline_status_openrouter_invalid_key"}));
}

// ---- Retry menu -----------------------------------------------------------------------------------------

TEST_F(TimelineStatusControllerTest, RetryMenuEntriesFollowTheCounts) {
  // Finished items whose titles had no content: they can be retried, but nothing failed, so the
  // menu has neither a separator nor a "Show failed" entry.
  addItem(1, 8, /*mark=*/4, /*kind=*/2);
  addItem(2, 8, 4, 2);
  addItem(3, 8, 4, 2);
  make();
  EXPECT_TRUE(bar->hasRetryableIssues());
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Retry titles (3 without content)"}));

  // The old bar is stopped before the rows change underneath it. The second half then uses a new
  // bar, whose read at the start finds the new rows without a notice or a wait.
  onMain([&] { bar->invalidate(); });
  db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM items;", "test.clear"); });
  for (int id = 1; id <= 4; ++id) addItem(id, 0, /*mark=*/-1, /*kind=*/1);
  addItem(5, 6, /*mark=*/6, 1);
  addItem(6, 2, /*mark=*/2, 2);
  onMain([&] { bar.reset(); });
  make();
  // Stages are listed in pipeline order, whatever order the items were added in. Summaries are
  // missing after the separator because their one mark says "no content" and not "failed".
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{
                              "Retry OCR (4 failed)", "Retry summaries (1 without content)",
                              "Retry tags (1 failed)", "---", "Show failed OCR", "Show failed tags"}));
  const auto menu = bar->buildRetryMenu();
  // These strings, and not the titles, are what handleRetryMenuSelection() expects, so the titles
  // can change with the counts.
  EXPECT_EQ(menu->front().representedObject, "retryOCR");
  EXPECT_EQ(menu->back().representedObject, "showFailedTags");
}

TEST_F(TimelineStatusControllerTest, ShowFailedSetsTheDraftAndCommitsIt) {
  make();
  onMain([&] {
    bar->handleRetryMenuSelection("showFailedTags");
    // A choice without a value and one with an unknown name are both ignored: the query checked
    // below is still the one the first choice set.
    bar->handleRetryMenuSelection(std::nullopt);
    bar->handleRetryMenuSelection("showFailedEverything");
  });
  manual.runUntilIdle();
  onMain([&] {
    EXPECT_EQ(search->draftQuery().get().text, "failed:tags");
    // Guards the next line, which reads the value inside the optional.
    ASSERT_TRUE(search->committedQuery().get().has_value());
    EXPECT_EQ(search->committedQuery().get()->text, "failed:tags");
  });
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(TimelineStatusControllerTest, ConfirmedRetryResetsActiveSourcesItemsAndReloads) {
  db.onWriteQueue([&] {
    // The second source is inactive. Item 9 below carries the same mark as items 1 and 2, but in
    // this source, so that a retry reaching too far would show.
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (2, 'folder', 'g', "
        "'a', 0);",
        "test.inactive");
  });
  addItem(1, 2, /*mark=*/2, 1);
  addItem(2, 2, /*mark=*/2, 1);
  addItem(3, 4, /*mark=*/4, 1);
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO items (id, source_id, item_id, display_name, title, content, "
        "processing_state, failed_at_stage, failure_kind) VALUES (9, 2, 'i9', 'n', 't', 'x', 2, 2, "
        "1);",
        "test.inactiveItem");
  });
  make();
  // Two and not three: the failed item of the inactive source is not offered for retry.
  EXPECT_EQ(menuTitles().front(), "Retry summaries (2 failed)");

  // Cancel changes nothing.
  onMain([&] { bar->handleRetryMenuSelection("retrySummaries"); });
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Retry summary-stage items for active sources?");
  EXPECT_EQ(alerts.shown[0].message,
            "This will clear failure flags for the stage and reset items to be retried.");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Retry", "Cancel"}));
  answer(0, 1);
  // The mark is still in place and the button usable, so asking alone changes nothing; the write
  // waits for the confirmation.
  EXPECT_EQ(itemState(1), "2/2");
  EXPECT_TRUE(state().retryEnabled);
  EXPECT_FALSE(bar->retryInFlight());

  // Retry: the button stays disabled until the write is back.
  onMain([&] { bar->handleRetryMenuSelection("retrySummaries"); });
  manual.runUntilIdle();
  // What the button showed at every change until the write came back.
  std::vector<std::string> button;
  // Records the button at each change while the retry is running, so a moment in which it was
  // enabled or hidden would show up as an extra entry in the list.
  bar->setChanged([&] {
    if (bar->retryInFlight())
      button.push_back(std::string(state().retryVisible ? "visible" : "hidden") +
                       (state().retryEnabled ? " enabled" : " disabled"));
  });
  answer(1, 0);
  // The reload after the write is held to the read interval like any other, so the clock has to
  // move before the new counts are in the menu.
  clock.advance(TimelineStatusController::kMetricsReadInterval);
  EXPECT_EQ(button, (std::vector<std::string>{"visible disabled"}));
  EXPECT_FALSE(bar->retryInFlight());
  // The retry clears the mark and leaves the item in state 2, ready for the stage to take it up
  // again. Item 3, marked at another stage, and item 9, in the inactive source, keep their marks.
  EXPECT_EQ(itemState(1), "2/null");
  EXPECT_EQ(itemState(2), "2/null");
  EXPECT_EQ(itemState(3), "4/4");
  EXPECT_EQ(itemState(9), "2/2");
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Retry titles (1 failed)", "---", "Show failed titles"}));
  EXPECT_TRUE(state().retryEnabled);
}

}  // namespace
}  // namespace quorvel
